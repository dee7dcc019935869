// The Debian package built from this build tree: its contents, and an install on this
// machine that leaves a runnable agent and starts nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "tests/support/Prerequisite.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command with its output appended to log; the exit status.
int Sh(const std::string& cmd, const std::string& log) {
    int rc = std::system((cmd + " >>'" + log + "' 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// `cmake --install` lays out the installation root; the agent runs from it as it is, and
// nothing lands outside the prefix.
TEST(InstallLayout, InstallsRootWithBinLibEtcVar) {
    orvtest::AgentRoot tmp{std::vector<std::string>{}};
    std::string app = tmp.Path("app"), log = tmp.Path("log");
    ASSERT_EQ(Sh("cmake --install '" ORV_BUILD_DIR "' --prefix '" + app + "'", log), 0)
        << ReadText(log);
    for (const char* p : {"bin/pellorn", "bin/tovisk", "lib/liborv_util.so", "lib/liborv_model.so",
                          "etc", "var/log", "var/run"})
        EXPECT_TRUE(fs::exists(app + "/" + p)) << p;
    EXPECT_EQ(ReadText(log).find("/lib/systemd/system"), std::string::npos) << ReadText(log);
    EXPECT_EQ(Sh("'" + app + "/bin/pellorn' -v", log), 7) << ReadText(log);
    EXPECT_NE(ReadText(log).find("Version: Orvane Release V3.6.4"), std::string::npos);
    // The console beside it: it finds the same root and runs from the copied tree.
    EXPECT_EQ(Sh("'" + app + "/bin/tovisk' -v", log), 7) << ReadText(log);
    EXPECT_EQ(Sh("printf 'q\\n' | '" + app + "/bin/tovisk' -e UTF-8", log), 0) << ReadText(log);
    EXPECT_NE(ReadText(log).find("Q) Quit"), std::string::npos) << ReadText(log);
    EXPECT_TRUE(fs::exists(app + "/var/log/tovisk.log"));
}

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            ORV_SKIP_MISSING() << "installing a Debian package needs root";
        if (std::system("command -v cpack dpkg dpkg-deb >/dev/null") != 0)
            ORV_SKIP_MISSING() << "cpack or dpkg is missing";
        if (fs::exists("/opt/orvane") || std::system("dpkg -s orvane >/dev/null 2>&1") == 0)
            ORV_SKIP_MISSING() << "/opt/orvane or the orvane package is already on this machine";
    }
    void TearDown() override {
        if (installed_)
            Sh("dpkg --purge orvane");
    }

    int Sh(const std::string& cmd) { return ::Sh(cmd, tmp_.Path("log")); }
    std::string Log() const { return tmp_.ReadFile("log"); }

    orvtest::AgentRoot tmp_{{}};
    bool installed_ = false;
};

TEST_F(PackageTest, InstallsUnderOptOrvaneAndStartsNothing) {
    ASSERT_EQ(Sh("cpack -G DEB -B '" + tmp_.Path("pkg") +
                 "' --config '" ORV_BUILD_DIR "/CPackConfig.cmake'"),
              0)
        << Log();
    std::string deb;
    for (const auto& e : fs::directory_iterator(tmp_.Path("pkg")))
        if (e.path().extension() == ".deb")
            deb = e.path();
    ASSERT_FALSE(deb.empty()) << Log();

    // No maintainer scripts: installing neither enables nor starts the service.
    ASSERT_EQ(Sh("dpkg-deb -e '" + deb + "' '" + tmp_.Path("control") + "'"), 0) << Log();
    for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
        EXPECT_FALSE(fs::exists(tmp_.Path(std::string("control/") + script))) << script;

    ASSERT_EQ(Sh("dpkg -i '" + deb + "'"), 0) << Log();
    installed_ = true;
    for (const char* p :
         {"/opt/orvane/bin/pellorn", "/opt/orvane/bin/tovisk", "/opt/orvane/lib/liborv_util.so",
          "/opt/orvane/etc", "/opt/orvane/var/log", "/opt/orvane/var/run"})
        EXPECT_TRUE(fs::exists(p)) << p;
    std::string unit = ReadText("/lib/systemd/system/pellorn.service");
    EXPECT_NE(unit.find("ExecStart=\"/opt/orvane/bin/pellorn\" -s -D\n"), std::string::npos)
        << unit;

    ASSERT_EQ(Sh("/opt/orvane/bin/pellorn -v"), 7) << Log();
    EXPECT_NE(Log().find("Version: Orvane Release V3.6.4"), std::string::npos) << Log();
    ASSERT_EQ(Sh("/opt/orvane/bin/tovisk -v"), 7) << Log();
    // The package starts no agent.
    EXPECT_NE(Sh("pgrep -f '^/opt/orvane/bin/pellorn'"), 0);

    ASSERT_EQ(Sh("dpkg --purge orvane"), 0) << Log();
    installed_ = false;
    EXPECT_FALSE(fs::exists("/opt/orvane/bin/pellorn"));
    EXPECT_FALSE(fs::exists("/opt/orvane/bin/tovisk"));
    EXPECT_FALSE(fs::exists("/lib/systemd/system/pellorn.service"));
}

}  // namespace
