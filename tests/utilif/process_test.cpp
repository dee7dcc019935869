/*
 * Runs small system programs through RunProcess and compares what comes back in a RunResult: how
 * the program ended, what it wrote, or the errno that kept it from starting. Capture builds the
 * options for runs where the destination of the output matters, and Blocked changes the signal
 * mask for the test of what a program inherits. The programs are named by fixed paths such as
 * /bin/sh, so they must exist on the machine.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/StdinFrom.h"
#include "utilif/Process.h"

using halden_orvane::RunOptions;
using halden_orvane::RunProcess;
using halden_orvane::RunResult;
using Output = halden_orvane::RunOptions::Output;

namespace {

RunOptions Capture(Output what) {
    RunOptions o;
    o.capture = what;
    return o;
}

// Blocks sigs in the calling thread for the life of the object.
class Blocked {
  public:
    explicit Blocked(std::initializer_list<int> sigs) {
        sigset_t set;
        sigemptyset(&set);
        for (int s : sigs)
            sigaddset(&set, s);
        // The old mask is saved whole and put back with SIG_SETMASK instead of unblocking sigs, so
        // a signal that was blocked before stays blocked afterwards.
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~Blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  private:
    sigset_t saved_;
};

TEST(RunProcess, ExitStatus) {
    // A program that exits gives its code and signal 0; a killed one gives code -1 and the signal
    // number. Status() folds both into one value as a shell does: SIGTERM is 15, so it reads 143.
    const struct {
        const char* script;
        bool exited;
        int code;
        int signal;
        int status;
    } cases[] = {
        {"exit 0", true, 0, 0, 0},
        {"exit 3", true, 3, 0, 3},
        {"exit 255", true, 255, 0, 255},
        {"kill -TERM $$", false, -1, SIGTERM, 128 + SIGTERM},
        {"kill -KILL $$", false, -1, SIGKILL, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        RunResult r;
        // True means that the program was started, not that it succeeded: exit 3 and the killed
        // shells return true too.
        ASSERT_TRUE(RunProcess({"/bin/sh", "-c", c.script}, RunOptions(), r)) << c.script;
        EXPECT_EQ(r.error, 0) << c.script;
        EXPECT_EQ(r.exited, c.exited) << c.script;
        EXPECT_EQ(r.code, c.code) << c.script;
        EXPECT_EQ(r.signal, c.signal) << c.script;
        EXPECT_EQ(r.Status(), c.status) << c.script;
    }
}

// Each argument reaches the program as one argument, byte for byte: nothing is split,
// expanded or run by a shell.
TEST(RunProcess, ArgumentsArePassedVerbatim) {
    const std::vector<std::string> args = {"two words", "'single'",   "\"double\"", "$(touch x)",
                                           "`id`",      "*",          "a;b|c&d",    "",
                                           " lead",     "back\\slash"};
    // printf repeats its format until the arguments run out, so each one comes back in brackets on
    // its own line. A split argument would add a line, and the empty one must show as [].
    std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r;
    ASSERT_TRUE(RunProcess(argv, Capture(Output::Stdout), r));
    std::string expected;
    for (const auto& a : args)
        expected += "[" + a + "]\n";
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(r.Status(), 0);
}

TEST(RunProcess, ProgramThatCannotStart) {
    char tmpl[] = "/tmp/orv-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // With no execute bit set even root gets EACCES, so this case does not depend on the user
    // running the test.
    const std::string plain = dir + "/not-executable";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    const struct {
        const char* what;
        std::vector<std::string> argv;
        int error;
    } cases[] = {
        {"missing", {dir + "/none", "--x"}, ENOENT},
        {"missing from PATH", {"orv-no-such-program-here"}, ENOENT},
        {"not executable", {plain}, EACCES},
        {"empty", {}, EINVAL},
    };
    for (const auto& c : cases) {
        for (Output what : {Output::Inherit, Output::StdoutAndStderr}) {
            RunResult r;
            // Filled beforehand to show that a failed start also clears what an earlier run left
            // in the result.
            r.output = "stale";
            EXPECT_FALSE(RunProcess(c.argv, Capture(what), r)) << c.what;
            EXPECT_EQ(r.error, c.error) << c.what;
            EXPECT_EQ(r.output, "") << c.what;
            // -1 lies outside both the exit codes (0 to 255) and 128 plus a signal, so it can only
            // mean that nothing ran.
            EXPECT_EQ(r.Status(), -1) << c.what;
        }
    }
    std::filesystem::remove_all(dir);
    // Without a "/" the name is looked up in PATH.
    RunResult r;
    ASSERT_TRUE(RunProcess({"printf", "ok"}, Capture(Output::Stdout), r));
    EXPECT_EQ(r.output, "ok");
}

// The caller's blocked signals are not handed on: a program started from a thread that
// blocks SIGTERM can still be ended by it.
TEST(RunProcess, ProgramStartsWithNoSignalBlocked) {
    Blocked quit({SIGTERM, SIGINT, SIGHUP});
    RunResult r;
    // grep reads its own /proc entry, so the line shows the mask the started program really has;
    // all digits zero means nothing is blocked.
    ASSERT_TRUE(
        RunProcess({"/bin/grep", "^SigBlk:", "/proc/self/status"}, Capture(Output::Stdout), r));
    EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\n");
    // With SIGTERM blocked the shell would survive its own kill and exit 0.
    ASSERT_TRUE(RunProcess({"/bin/sh", "-c", "kill -TERM $$; exit 0"}, RunOptions(), r));
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(RunProcess, CapturedOutput) {
    const char* script = "echo out; echo err >&2; echo more";
    RunResult r;
    ASSERT_TRUE(RunProcess({"/bin/sh", "-c", script}, Capture(Output::Stdout), r));
    EXPECT_EQ(r.output, "out\nmore\n");
    // The same r is used again, so output has to be replaced, not appended to. Finding err between
    // the other two lines needs both streams in the order written, which separate pipes would not
    // guarantee.
    ASSERT_TRUE(RunProcess({"/bin/sh", "-c", script}, Capture(Output::StdoutAndStderr), r));
    EXPECT_EQ(r.output, "out\nerr\nmore\n");
    ASSERT_TRUE(RunProcess({"/bin/sh", "-c", "echo out >/dev/null"}, Capture(Output::Inherit), r));
    EXPECT_EQ(r.output, "");
    // Far more than a pipe holds, and binary: read while the program writes.
    ASSERT_TRUE(
        RunProcess({"/usr/bin/head", "-c", "3000000", "/dev/zero"}, Capture(Output::Stdout), r));
    // The length is given because the data is all NUL bytes, which would end a C string at once.
    EXPECT_EQ(r.output, std::string(3000000, '\0'));
    EXPECT_EQ(r.Status(), 0);
}

TEST(RunProcess, StandardInput) {
    orvtest::StdinFrom in("from the caller\n");
    RunOptions options = Capture(Output::Stdout);
    // cat meets end of file at once and prints nothing. The second run still finds the whole text,
    // so the first one did not touch the caller's input.
    options.nullStdin = true;
    RunResult r;
    ASSERT_TRUE(RunProcess({"/bin/cat"}, options, r));
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.Status(), 0);
    options.nullStdin = false;
    ASSERT_TRUE(RunProcess({"/bin/cat"}, options, r));
    EXPECT_EQ(r.output, "from the caller\n");
}

}  // namespace
