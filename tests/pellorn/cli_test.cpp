// The pellorn program as a black box in a temporary installation root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentRoot.h"
#include "tests/support/Prerequisite.h"
#include "utilif/FileLock.h"

using namespace std::chrono_literals;
using orvtest::AgentRoot;
using orvtest::ProcResult;

namespace {

const char kUsage[] =
    "USAGE: pellorn [-options]\n"
    "Options:\n"
    "    -i <if>    Listen on interface <if>\n"
    "    -s         Get interfaces from configuration\n"
    "    -D         Run in daemon mode\n"
    "    -v         Get version information\n"
    "    -p <interval> Set interval between performance information updating\n"
    "               unit in seconds, 0 disable printing performance info\n"
    "    -l <level> Set log level, available levels:\n"
    "               DEBUG, INFO, WARN, ERROR, OFF\n"
    "    -r <file>  Set file as capture source(interface)\n"
    "               use '-' means set standard input as capture source\n"
    "    -d <interval>  Set interval between packets when replaying pcap files\n"
    "               unit in microsecond, valid range: 0 - 999999\n"
    "    -c <mode>  Switch to memory checking mode, valid modes:\n"
    "               1 tracking memory usage, kill SIGUSR2 to print\n"
    "               2 checking memory overflow, any overflow will cause segmentation fault\n"
    "    --install  Install pellorn as windows service\n"
    "    --uninstall  Uninstall pellorn service\n"
    "    -h, -?     Show this information\n"
    "BTW: Option '-s', '-i' and '-r' can not be used at the same time!\n"
    "Exit codes:\n"
    "    0 stopped on request, 2 start-up failed (pcap library, management modules)\n"
    "    5 another instance is running, 6 lock file cannot be opened\n"
    "    7 usage or version, 65535 management modules ended by themselves\n";

// Runs an agent registered with a data center that is not there (the modules run and
// retry) until its start banner has been logged.
orvtest::Child StartRunningAgent(const AgentRoot& root, std::vector<std::string> args) {
    root.SetConfig("UPPER_NODE", "HOST", "127.0.0.254");
    auto child = root.Start("pellorn", args);
    orvtest::WaitUntil([&] { return child.ErrSoFar().find("starting...") != std::string::npos; },
                       10s);
    std::this_thread::sleep_for(500ms);
    return child;
}

TEST(PellornCli, UsageErrorsEndWithSeven) {
    AgentRoot root;
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "missing capture source, one of -i, -s or -r must be specified.\n"},
        {{"-h"}, kUsage},
        {{"-?"}, kUsage},
        {{"-x"}, kUsage},
        {{"-s", "-i"}, kUsage},
        {{"-p", "0"},
         std::string("Invalid performance update speed, must be greater than 0s") + kUsage},
        {{"-d", "1000000"},
         std::string("Invalid replay speed, must between 0 - 999999 us") + kUsage},
        {{"-d", "-1"}, std::string("Invalid replay speed, must between 0 - 999999 us") + kUsage},
        {{"-c", "3"}, std::string("Invalid memory mode, must between 0 - 2") + kUsage},
        {{"-c", "-1"}, std::string("Invalid memory mode, must between 0 - 2") + kUsage},
        // --install with anything else is not the install command but an unknown option.
        {{"--install", "-s"}, kUsage},
        // POSIX rules: the scan ends at the first argument that is not an option.
        {{"x.pcap", "-s"}, "missing capture source, one of -i, -s or -r must be specified.\n"},
    };
    for (const auto& c : cases) {
        ProcResult r = root.RunProgram("pellorn", c.args, 10s);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.exitCode, 7) << what;
        EXPECT_EQ(r.out, c.out) << what;
    }
    // Nothing was started: no lock file, no log directory content.
    EXPECT_FALSE(std::filesystem::exists(root.Path("var/run/pellorn.lck")));
}

// Values inside their ranges pass the options and the agent goes on to start: here it
// stops at the pcap library, which is made unloadable.
TEST(PellornCli, AcceptedValuesGoOnToStart) {
    AgentRoot root;
    const std::vector<std::string> noPcap = {"ORV_PCAP_LIBRARY=" + root.Path("lib/none.so")};
    const std::vector<std::vector<std::string>> cases = {
        {"-s", "-d", "999999"}, {"-s", "-d", "0"},   {"-s", "-p", "1"},
        {"-s", "-c", "2"},      {"-s", "-l", "OFF"}, {"-i", "eth0", "-r", "x.pcap"},
    };
    for (const auto& args : cases) {
        ProcResult r = root.RunProgram("pellorn", args, 10s, noPcap);
        std::string what = testing::PrintToString(args);
        EXPECT_EQ(r.exitCode, 2) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "") << what;
    }
}

// -i and -r together: the last one decides, so capture replays the file.
TEST(PellornCli, InterfaceThenFileCapturesFromTheFile) {
    AgentRoot root;
    root.SetConfig("SERVICES", "PELLORN", "1");
    root.SetConfig("ENGINE_NODE", "HOST", "127.0.0.1");
    root.SetConfig("ENGINE_NODE", "DATA_PORT", "9");
    {
        std::ofstream(root.Path("etc/monit_endpoint.json"))
            << R"([{"ip":"192.0.2.10","port":5432}])";
    }
    const std::string file = root.Path("x.pcap");
    auto child = StartRunningAgent(root, {"-i", "eth0", "-r", file});
    ASSERT_TRUE(orvtest::WaitUntil(
        [&] { return child.ErrSoFar().find("pcap_open(") != std::string::npos; }, 20s))
        << child.ErrSoFar();
    std::string log = child.ErrSoFar();
    EXPECT_NE(log.find("pcap_open(" + file + ")"), std::string::npos) << log;
    EXPECT_EQ(log.find("pcap_open(eth0)"), std::string::npos) << log;
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5s).exitCode, 0);
}

// An installation root longer than a short path buffer is still the root: the agent
// locks and logs below it, not below the system's /var.
TEST(PellornCli, DeepInstallationRootIsStillTheRoot) {
    AgentRoot root;
    std::string deep = "deep";
    for (int i = 0; i < 3; ++i)
        deep += "/" + std::string(100, static_cast<char>('a' + i));
    std::filesystem::create_directories(root.Path(deep));
    for (const char* d : {"bin", "lib"})
        std::filesystem::copy(root.Path(d), root.Path(deep + "/" + d),
                              std::filesystem::copy_options::recursive);
    ProcResult r = root.RunProgram("../" + deep + "/bin/pellorn", {"-s"}, 10s,
                                   {"ORV_PCAP_LIBRARY=" + root.Path("lib/none.so")});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(std::filesystem::exists(root.Path(deep + "/var/run/pellorn.lck")));
    EXPECT_TRUE(std::filesystem::is_directory(root.Path(deep + "/var/log")));
}

// LOG/LOG_LEVEL of the configuration sets the main log's threshold at start.
TEST(PellornCli, ConfiguredLogLevelIsTheStartThreshold) {
    AgentRoot root;
    root.SetConfig("LOG", "LOG_LEVEL", "7");
    auto child = StartRunningAgent(root, {"-s"});
    // The state monitor's first round logs the host's load at debug level.
    EXPECT_TRUE(orvtest::WaitUntil(
        [&] { return child.ErrSoFar().find(" DEBUG [") != std::string::npos; }, 20s))
        << child.ErrSoFar();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5s).exitCode, 0);
}

TEST(PellornCli, VersionBanner) {
    AgentRoot root;
    ProcResult r = root.RunProgram("pellorn", {"-v"}, 10s);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.out.rfind("============================================================\n"
                          "Version: Orvane Release V3.6.4\nProduct Build: 20810\nCompiled time: ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("\nPlatform version: TRUMAL Platform\n\n"), std::string::npos);
    EXPECT_TRUE(
        r.out.ends_with("\n============================================================\n"));
}

TEST(PellornCli, SecondInstanceEndsWithFive) {
    AgentRoot root;
    std::filesystem::create_directories(root.Path("var/run"));
    halden_orvane::FileLock held(root.Path("var/run/pellorn.lck"));
    ASSERT_TRUE(held.try_lock());
    ProcResult r = root.RunProgram("pellorn", {"-s"}, 10s);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("previous instance is already exists, exit"), std::string::npos) << r.err;
}

// A lock file that cannot be opened is not another running agent: its own message with
// the path and the reason, and its own exit code.
TEST(PellornCli, LockFileThatCannotBeOpenedEndsWithSix) {
    AgentRoot root;
    // var/run is a regular file, so nothing below it can be opened.
    std::filesystem::create_directories(root.Path("var"));
    std::ofstream(root.Path("var/run")) << "not a directory";
    ProcResult r = root.RunProgram("pellorn", {"-s"}, 10s);
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_NE(r.err.find("cannot open lock file " + root.Path("var/run/pellorn.lck") +
                         ": Not a directory (errno 20), exit"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("previous instance"), std::string::npos) << r.err;
    ProcResult usage = root.RunProgram("pellorn", {"-h"}, 10s);
    EXPECT_NE(usage.out.find("6 lock file cannot be opened"), std::string::npos) << usage.out;
}

// Log files that cannot be opened (here {app}/var/log is a regular file): the agent says
// so on standard error and goes on logging there, in the foreground and in service mode.
TEST(PellornCli, UnopenableLogFilesAreReportedAndLoggingGoesToStandardError) {
    AgentRoot root;
    std::filesystem::create_directories(root.Path("var"));
    std::ofstream(root.Path("var/log")) << "not a directory";
    // Not registered: the management modules cannot start, so the agent ends by itself.
    ProcResult r = root.RunProgram("pellorn", {"-s", "-D", "-l", "INFO"}, 20s);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    for (const char* file : {"var/log/pellorn.log", "var/log/pellorn.bootlog"})
        EXPECT_NE(r.err.find("cannot open log file " + root.Path(file) +
                             ": Not a directory, logging to standard error"),
                  std::string::npos)
            << file << "\n"
            << r.err;
    // The lines that would have gone to the files are on standard error instead.
    EXPECT_NE(r.err.find("starting as service..."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("starting mgmt modules failed, exit"), std::string::npos) << r.err;
}

// A start that fails (here: the management tasks' threads cannot be created) ends the
// agent with a non-zero code and the reason on standard error, also in service mode,
// so that the service manager sees the failure.
TEST(PellornCli, StartupFailureEndsNonZeroWithTheReason) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "needs root to run the agent under a user id of its own";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-s"}, std::vector<std::string>{"-s", "-D"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        AgentRoot root;
        root.SetConfig("UPPER_NODE", "HOST", "127.0.0.254");
        // A user id no other process has: its thread limit of 2 leaves room for the main
        // and the signal thread only.
        const uid_t uid = 400000 + static_cast<uid_t>(getpid() % 100000);
        for (const auto& e : std::filesystem::recursive_directory_iterator(root.Dir()))
            ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
        ASSERT_EQ(chown(root.Dir().c_str(), uid, uid), 0);
        const std::string errFile = root.Path("stderr.txt");
        pid_t kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            rlimit lim{2, 2};
            if (fd < 0 || dup2(fd, 2) < 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
                setuid(uid) != 0 || setrlimit(RLIMIT_NPROC, &lim) != 0)
                _exit(100);
            std::vector<std::string> argv = {root.Path("bin/pellorn")};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> av;
            for (auto& a : argv)
                av.push_back(a.data());
            av.push_back(nullptr);
            char noLeaks[] = "ASAN_OPTIONS=detect_leaks=0";
            char* env[] = {noLeaks, nullptr};
            execve(av[0], av.data(), env);
            _exit(101);
        }
        int st = 0;
        ASSERT_TRUE(orvtest::WaitUntil([&] { return waitpid(kid, &st, WNOHANG) == kid; }, 30s));
        const std::string err = root.ReadFile("stderr.txt");
        ASSERT_TRUE(WIFEXITED(st)) << "signal " << WTERMSIG(st) << "\n" << err;
        EXPECT_EQ(WEXITSTATUS(st), 2) << err;
        EXPECT_NE(err.find("thread could not be started"), std::string::npos) << err;
        EXPECT_NE(err.find("starting mgmt modules failed, exit"), std::string::npos) << err;
    }
}

TEST(PellornCli, UnloadablePcapLibraryEndsWithTwo) {
    AgentRoot root;
    ProcResult r = root.RunProgram("pellorn", {"-s"}, 10s,
                                   {"ORV_PCAP_LIBRARY=" + root.Path("lib/no-such-libpcap.so")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("load pcap library failed, reinstall libpcap or npcap/winpcap"),
              std::string::npos)
        << r.err;
    // The start banner came first, and the lock is free again afterwards.
    EXPECT_NE(r.err.find("pellorn v3.6.4.20810("), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(root.Path("var/run/pellorn.lck")));
    EXPECT_FALSE(halden_orvane::FileLock::IsLocked(root.Path("var/run/pellorn.lck")));
}

// The agent keeps running under its management modules until a quit signal arrives;
// then it ends within five seconds with 0, tears down in order and frees the lock.
TEST(PellornCli, QuitSignalsEndTheAgentInOrder) {
    for (int sig : {SIGTERM, SIGINT}) {
        AgentRoot root;
        // -c 1 makes the memory check of AppExit log its report.
        auto child = StartRunningAgent(root, {"-s", "-l", "INFO", "-c", "1"});
        ASSERT_TRUE(child.Running()) << child.ErrSoFar();
        child.Signal(sig);
        ProcResult r = child.Wait(5s);
        EXPECT_FALSE(r.timedOut) << "signal " << sig;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string& log = r.err;
        const size_t steps[] = {
            log.find("signal " + std::to_string(sig) + " received"),
            log.find("notify application to quit"),
            log.find("stopping mgmt modules..."),
            log.find("stopping mgmt modules completed"),
            log.rfind("memory usage: "),
            log.find("pellorn stopped."),
        };
        for (size_t i = 0; i < std::size(steps); ++i) {
            ASSERT_NE(steps[i], std::string::npos) << "step " << i << "\n" << log;
            if (i > 0) {
                EXPECT_LT(steps[i - 1], steps[i]) << "step " << i << "\n" << log;
            }
        }
        EXPECT_EQ(log.find("all or fatal modules stopped"), std::string::npos);

        auto next = StartRunningAgent(root, {"-s"});
        ASSERT_TRUE(next.Running()) << next.ErrSoFar();
        EXPECT_EQ(next.ErrSoFar().find("previous instance"), std::string::npos);
        next.Signal(SIGTERM);
        EXPECT_EQ(next.Wait(5s).exitCode, 0);
    }
}

}  // namespace

namespace {

TEST(PellornCli, SegmentFaultWritesTheStackAndEndsWithTheSignal) {
    AgentRoot root;
    auto child = StartRunningAgent(root, {"-s"});
    ASSERT_TRUE(child.Running()) << child.ErrSoFar();
    child.Signal(SIGSEGV);
    ProcResult r = child.Wait(5s);
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_NE(r.err.find("Segment fault, call stack:\n"), std::string::npos) << r.err;
}

TEST(PellornCli, MemoryReportOnSigusr2InTrackingMode) {
    AgentRoot root;
    auto child = StartRunningAgent(root, {"-s", "-c", "1"});
    ASSERT_TRUE(child.Running()) << child.ErrSoFar();
    child.Signal(SIGUSR2);
    EXPECT_TRUE(orvtest::WaitUntil(
        [&] { return child.ErrSoFar().find("memory usage: ") != std::string::npos; }, 5s))
        << child.ErrSoFar();
    EXPECT_NE(child.ErrSoFar().find("signal 12 received"), std::string::npos);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5s).exitCode, 0);
}

}  // namespace
