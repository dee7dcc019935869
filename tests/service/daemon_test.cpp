// pellorn -s -D under a stand-in service manager: the notify socket receives the status
// reports, SIGTERM is the stop control, the boot log file tells the story.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "tests/support/Prerequisite.h"

namespace {

// The manager's end of the notify protocol: a datagram socket at a path.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }

    // Next datagram within limitMs, or empty.
    std::string Receive(int limitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0)
            return {};
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Collects datagrams until one contains want (returned last), or limitMs pass, or the
    // sender has ended and nothing is left to read.
    bool ReceiveUntil(const std::string& want, std::vector<std::string>& got, int limitMs,
                      orvtest::Child& sender) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < until) {
            std::string m = Receive(100);
            if (m.empty()) {
                if (!sender.Running())
                    return false;
                continue;
            }
            got.push_back(m);
            if (m.find(want) != std::string::npos)
                return true;
        }
        return false;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(ORV_BUILD_DIR "/bin/pellorn"))
            ORV_SKIP_MISSING() << "pellorn is not built in " ORV_BUILD_DIR;
        root_ = std::make_unique<orvtest::AgentRoot>();
        // A registered agent whose data center does not answer: management runs, capture
        // stays off.
        root_->SetConfig("LOG", "LOG_LEVEL", "6");
        root_->SetConfig("UPPER_NODE", "HOST", "127.77.0.1");
        root_->SetConfig("UPPER_NODE", "REGISTERED", "1");
    }
    std::string BootLog() const { return root_->ReadFile("var/log/pellorn.bootlog"); }

    std::unique_ptr<orvtest::AgentRoot> root_;
};

TEST_F(DaemonTest, ReportsReadyAndStopsOnSigterm) {
    NotifySocket ns(root_->Path("notify.sock"));
    ASSERT_TRUE(ns.ok());
    orvtest::Child agent =
        root_->Start("pellorn", {"-s", "-D"}, {"NOTIFY_SOCKET=" + root_->Path("notify.sock")});

    std::vector<std::string> got;
    ASSERT_TRUE(ns.ReceiveUntil("READY=1", got, 30000, agent)) << "no READY=1\n"
                                                               << BootLog() << agent.ErrSoFar();
    EXPECT_EQ(got.front(), "STATUS=starting");

    auto stopAt = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    got.clear();
    ASSERT_TRUE(ns.ReceiveUntil("STOPPING=1", got, 30000, agent)) << BootLog();
    ASSERT_TRUE(ns.ReceiveUntil("EXIT_STATUS=", got, 30000, agent)) << BootLog();
    EXPECT_EQ(got.back(), "STATUS=stopped, exit code: 0\nEXIT_STATUS=0");
    orvtest::ProcResult r = agent.Wait(std::chrono::seconds(30));
    ASSERT_EQ(r.exitCode, 0) << BootLog() << r.err;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopAt);
    RecordProperty("sigterm_to_exit_ms", static_cast<int>(ms.count()));

    // In service mode the boot log is the file, never standard error.
    std::string boot = BootLog();
    for (const char* line :
         {"try run as service", "Notify service stop", "Service stopped, exit code: 0"}) {
        EXPECT_NE(boot.find(line), std::string::npos) << line << "\n" << boot;
        EXPECT_EQ(r.err.find(line), std::string::npos) << line;
    }
    EXPECT_LT(boot.find("Notify service stop"), boot.find("Service stopped, exit code: 0"));
}

// A notify address that cannot be used is the service manager not being reachable: the
// run fails at once with the reason as exit code instead of never reporting ready.
TEST_F(DaemonTest, UnusableNotifySocketFailsTheServiceRun) {
    orvtest::ProcResult r = root_->RunProgram("pellorn", {"-s", "-D"}, std::chrono::seconds(30),
                                              {"NOTIFY_SOCKET=relative/notify.sock"});
    EXPECT_EQ(r.exitCode, EAFNOSUPPORT);
    EXPECT_NE(BootLog().find("run as service failed, error: "), std::string::npos) << BootLog();
}

}  // namespace
