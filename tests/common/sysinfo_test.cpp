#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/AgentPath.h"
#include "common/AgentSysInfo.h"
#include "tests/support/StdinFrom.h"

namespace {

std::string Shell(const char* cmd) {
    std::string out;
    if (FILE* p = popen(cmd, "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

using orvtest::StdinFrom;

}  // namespace

TEST(AgentSysInfo, CpuUsageRisesUnderLoad) {
    int idle = getCpuUsage();
    EXPECT_GE(idle, 0);
    EXPECT_LE(idle, 100);
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    unsigned n = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < (n ? n : 2); ++i)
        spinners.emplace_back([&] {
            volatile unsigned long x = 0;
            while (!stop.load(std::memory_order_relaxed))
                x = x + 1;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int busy = getCpuUsage();
    stop = true;
    for (auto& t : spinners)
        t.join();
    EXPECT_LE(busy, 100);
    EXPECT_GE(busy, 50) << "every processor was spinning";
    if (idle < 90) {
        EXPECT_GT(busy, idle);
    }
}

TEST(AgentSysInfo, StateFigures) {
    AGENT_SYSINFO info{-1, -1, 0, 0};
    ASSERT_TRUE(AgentGetState(info));
    EXPECT_EQ(info.cpu_cores, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(info.mem_total, 0u);
    EXPECT_GT(info.mem_avail, 0u);
    EXPECT_LE(info.mem_avail, info.mem_total);
    EXPECT_GE(info.cpu_usage, 0);
    EXPECT_LE(info.cpu_usage, 100);
}

TEST(AgentSysInfo, HostOsAndArchitecture) {
    std::string host = "unchanged", os = "stale", arch;
    ASSERT_TRUE(AgentGetInfo(host, os, arch));
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(host, name);
    if (access("/etc/os-release", R_OK) == 0) {
        EXPECT_EQ(os, Shell(". /etc/os-release && printf %s \"$PRETTY_NAME\""));
    }
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    if (std::string(u.machine) == "x86_64") {
        EXPECT_EQ(arch, "x86_64");
    }

    struct {
        const char *machine, *name;
    } archs[] = {
        {"x86_64", "x86_64"}, {"i386", "x86"},    {"i686", "x86"},
        {"armv7l", "ARM"},    {"aarch64", "ARM"}, {"ia64", "Intel Itanium-based"},
        {"riscv64", "other"}, {"i786", "other"},  {"", "other"},
    };
    for (const auto& a : archs)
        EXPECT_EQ(AgentArchName(a.machine), a.name) << a.machine;
}

TEST(AgentSysInfo, OsReleaseValueForms) {
    struct {
        const char *line, *name;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'", "Single quoted"},
        {"PRETTY_NAME=Bare", "Bare"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
        {"NAME=\"Only a name\"", ""},
    };
    std::string path = testing::TempDir() + "os-release-test";
    for (const auto& c : cases) {
        std::ofstream(path) << "ID=x\n" << c.line << "\nVERSION_ID=1\n";
        EXPECT_EQ(AgentOsReleaseName(path.c_str()), c.name) << c.line;
    }
    unlink(path.c_str());
    EXPECT_EQ(AgentOsReleaseName("/nonexistent/os-release"), "");
}

TEST(AgentSysInfo, LocaleEncoding) {
    const char* saved = getenv("LC_ALL");
    std::string keep = saved ? saved : "";
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(GetLocalEncoding(), "ANSI_X3.4-1968");
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(GetLocalEncoding(), "UTF-8");
    EXPECT_EQ(AnalysisEnvEncoding(nullptr), "UTF-8");
    if (saved)
        setenv("LC_ALL", keep.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

TEST(AgentSysInfo, ConsoleInputThroughAPipe) {
    StdinFrom in("  s3cr\"et  second\nignored line\nlast");
    std::string word;
    EXPECT_TRUE(my_getch(word));
    EXPECT_EQ(word, "s3cr\"et");
    EXPECT_TRUE(my_getch(word));
    EXPECT_EQ(word, "second");
    testing::internal::CaptureStdout();
    // The rest of the word's line is no key press: the pause takes a line of its own.
    EXPECT_EQ(GetPause(nullptr), 0);
    EXPECT_TRUE(my_getch(word));
    EXPECT_EQ(word, "last") << "the pause took \"ignored line\"";
    EXPECT_FALSE(my_getch(word)) << "input has ended";
    EXPECT_EQ(word, "");
    EXPECT_EQ(GetPause(nullptr), -1) << "a pause at the end of input says so";
    testing::internal::GetCapturedStdout();
}

TEST(AgentSysInfo, PauseAfterAWordEndedByTheEndOfInput) {
    StdinFrom in("word");
    std::string w;
    EXPECT_TRUE(ReadWord(w));
    EXPECT_EQ(w, "word");
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetPause(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Press any key to continue . . . \n");
}

// The service helpers run {app}/bin/pellorn: a stand-in script records its arguments.
TEST(AgentSysInfo, ServiceCommandLines) {
    const std::string fake = AgentPellornFile();
    ASSERT_EQ(fake.substr(0, AgentBasePath().size()), AgentBasePath());
    struct {
        const char* script;  // null: no program at all
        bool ok;
        const char* install;
        const char* uninstall;
    } cases[] = {
        {"#!/bin/sh\necho \"args: $*\"\n", true, "args: --install\n\n", "args: --uninstall\n\n"},
        {"#!/bin/sh\necho 'no systemd' >&2\nexit 1\n", false, "no systemd\n\n", "no systemd\n\n"},
        {nullptr, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        unlink(fake.c_str());
        if (c.script) {
            std::ofstream(fake) << c.script;
            chmod(fake.c_str(), 0755);
        }
        std::string out;
        EXPECT_EQ(InstallServ(out), c.ok);
        EXPECT_EQ(out, c.install ? c.install : "执行命令失败[\"" + fake + "\" --install]");
        EXPECT_EQ(UnInstallServ(out), c.ok);
        EXPECT_EQ(out, c.uninstall ? c.uninstall : "执行命令失败[\"" + fake + "\" --uninstall]");
    }
    unlink(fake.c_str());
}

// The service start runs the systemctl found on the path, as the agent's own install
// does, and hands back what the command printed when it fails.
TEST(AgentSysInfo, ServiceStartUsesSystemctlFromPath) {
    char tmpl[] = "/tmp/orv-runserv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, ctl = dir + "/systemctl", calls = dir + "/calls";
    const char* oldPath = getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    setenv("PATH", dir.c_str(), 1);
    struct {
        const char* what;
        const char* script;  // null: no systemctl on the path
        bool ok;
        std::string output;
    } cases[] = {
        {"started", "#!/bin/sh\necho \"$*\" >> '%s'\necho started\n", true, "started\n\n"},
        {"refused by the service manager",
         "#!/bin/sh\necho \"$*\" >> '%s'\n"
         "echo 'System has not been booted with systemd as init system (PID 1).' >&2\nexit 1\n",
         false, "System has not been booted with systemd as init system (PID 1).\n\n"},
        {"no systemctl", nullptr, false, "执行命令失败[\"systemctl\" start pellorn]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(ctl.c_str());
        unlink(calls.c_str());
        if (c.script) {
            char text[512];
            snprintf(text, sizeof text, c.script, calls.c_str());
            std::ofstream(ctl) << text;
            chmod(ctl.c_str(), 0755);
        }
        std::string out;
        EXPECT_EQ(RunServ(out), c.ok);
        EXPECT_EQ(out, c.output);
        std::ifstream in(calls);
        std::string args((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(args, c.script ? "start pellorn\n" : "");
    }
    setenv("PATH", savedPath.c_str(), 1);
    unlink(ctl.c_str());
    unlink(calls.c_str());
    rmdir(dir.c_str());
}
