// pellorn --install / --uninstall against a unit directory of the test's own and a
// systemctl stand-in that records its arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "tests/support/Prerequisite.h"

namespace fs = std::filesystem;

namespace {

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(ORV_BUILD_DIR "/bin/pellorn"))
            ORV_SKIP_MISSING() << "pellorn is not built in " ORV_BUILD_DIR;
        root_ = std::make_unique<orvtest::AgentRoot>();
        units_ = root_->Path("units");
        fakeBin_ = root_->Path("fakebin");
        callLog_ = root_->Path("systemctl.calls");
        fs::create_directories(units_);
        fs::create_directories(fakeBin_);
        FakeSystemctl(0);
    }

    // A systemctl that appends its arguments as one line and exits with rc.
    void FakeSystemctl(int rc) {
        WriteText(fakeBin_ + "/systemctl", "#!/bin/sh\necho \"$*\" >> '" + callLog_ + "'\nexit " +
                                               std::to_string(rc) + "\n");
        fs::permissions(fakeBin_ + "/systemctl", fs::perms::owner_all);
    }

    // Runs the program with one argument; the path holds only the stand-in when withCtl.
    // program is relative to the root's bin/.
    int Pellorn(const std::string& program, const char* arg, bool withCtl, std::string* out) {
        auto r = root_->RunProgram(program, {arg}, std::chrono::seconds(20),
                                   {"PELLORN_SYSTEMD_DIR=" + units_,
                                    "PATH=" + (withCtl ? fakeBin_ : root_->Path("nowhere"))});
        if (out)
            *out = r.out;
        return r.exitCode;
    }

    static bool HaveAnalyze() { return access("/usr/bin/systemd-analyze", X_OK) == 0; }

    // systemd-analyze verify on the unit: its quoting and executable path hold.
    void ExpectVerified() {
        std::string log = root_->Path("verify.log");
        int rc =
            std::system(("systemd-analyze verify '" + Unit() + "' >'" + log + "' 2>&1").c_str());
        EXPECT_EQ(rc, 0) << ReadText(log) << "\n" << ReadText(Unit());
    }

    std::string Unit() const { return units_ + "/pellorn.service"; }
    std::string Calls() const { return ReadText(callLog_); }

    std::unique_ptr<orvtest::AgentRoot> root_;
    std::string units_, fakeBin_, callLog_;
};

TEST_F(InstallTest, InstallWritesUnitOnceAndUninstallRemovesIt) {
    std::string out;
    ASSERT_EQ(Pellorn("pellorn", "--install", true, &out), 0);
    EXPECT_EQ(out, "install service pellorn succeeded.\n");
    std::string unit = ReadText(Unit());
    EXPECT_NE(unit.find("ExecStart=\"" + root_->Dir() + "/bin/pellorn\" -s -D\n"),
              std::string::npos)
        << unit;
    for (const char* line :
         {"Description=Orvane agent\n", "Type=notify\n", "Restart=on-failure\n", "RestartSec=5\n",
          "After=network-online.target\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    struct stat st {};
    ASSERT_EQ(stat(Unit().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Calls(), "daemon-reload\nenable pellorn.service\n");

    // Installed already: success, the unit and the service manager are left alone.
    ASSERT_EQ(Pellorn("pellorn", "--install", true, &out), 0);
    EXPECT_EQ(out, "install service pellorn succeeded.\n");
    EXPECT_EQ(ReadText(Unit()), unit);
    EXPECT_EQ(Calls(), "daemon-reload\nenable pellorn.service\n");

    ASSERT_EQ(Pellorn("pellorn", "--uninstall", true, &out), 0);
    EXPECT_EQ(out, "uninstall service pellorn succeeded.\n");
    EXPECT_FALSE(fs::exists(Unit()));
    const std::string uninstalled = Calls();
    EXPECT_EQ(uninstalled,
              "daemon-reload\nenable pellorn.service\n--no-block stop pellorn.service\n"
              "disable pellorn.service\ndaemon-reload\n");

    // Nothing left to remove: success without asking the service manager.
    ASSERT_EQ(Pellorn("pellorn", "--uninstall", true, &out), 0);
    EXPECT_EQ(out, "uninstall service pellorn succeeded.\n");
    EXPECT_EQ(Calls(), uninstalled);
}

TEST_F(InstallTest, WrittenUnitPassesSystemdVerify) {
    if (!HaveAnalyze())
        ORV_SKIP_MISSING() << "systemd-analyze is not installed (Debian package systemd)";
    ASSERT_EQ(Pellorn("pellorn", "--install", true, nullptr), 0);
    ExpectVerified();
}

// No service manager to tell: installing fails and leaves no unit that a later install
// would take for a finished one.
TEST_F(InstallTest, InstallFailsHonestlyWithoutServiceManager) {
    struct Case {
        const char* what;
        bool withCtl;
        int ctlRc;
    } cases[] = {
        {"no systemctl on the path", false, 0},
        {"systemctl fails (system not booted with systemd)", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystemctl(c.ctlRc);
        std::string out;
        // 65535 leaves the process as exit status 255.
        EXPECT_EQ(Pellorn("pellorn", "--install", c.withCtl, &out), 255);
        EXPECT_EQ(out, "install service pellorn failed.\n");
        EXPECT_FALSE(fs::exists(Unit()));
    }
    FakeSystemctl(0);
    std::string out;
    EXPECT_EQ(Pellorn("pellorn", "--install", true, &out), 0);
    EXPECT_TRUE(fs::exists(Unit()));
}

// The unit names the program wherever it is installed; systemd's own parser must arrive
// at the same file. Paths systemd cannot run are refused instead of written.
TEST_F(InstallTest, UnitQuotesTheInstallationPath) {
    if (!HaveAnalyze())
        ORV_SKIP_MISSING() << "systemd-analyze is not installed (Debian package systemd)";
    struct Case {
        const char* dir;
        bool installs;
    } cases[] = {
        {"with space", true}, {"per%cent", true},     {"dollar$HOME", true},
        {"quote\"d", false},  {"back\\slash", false}, {"line\nExecStartPre=/bin/false", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        // A second root inside the first, reached through bin/.. so that the running
        // executable's own path holds the characters.
        std::string sub = std::string("paths/") + c.dir;
        fs::create_directories(root_->Path(sub));
        for (const char* d : {"bin", "lib"})
            fs::copy(root_->Path(d), root_->Path(sub + "/" + d), fs::copy_options::recursive);
        std::string out;
        int rc = Pellorn("../" + sub + "/bin/pellorn", "--install", true, &out);
        if (!c.installs) {
            EXPECT_EQ(rc, 255);
            EXPECT_FALSE(fs::exists(Unit()));
            continue;
        }
        ASSERT_EQ(rc, 0) << out;
        ExpectVerified();
        ASSERT_EQ(Pellorn("../" + sub + "/bin/pellorn", "--uninstall", true, &out), 0);
    }
}

}  // namespace
