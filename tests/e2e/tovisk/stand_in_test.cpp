// The console against a stand-in for the agent in the test process: it holds the agent's
// lock file and answers commands with chosen values, or holds the lock with no channel.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "common/AgentSig.h"
#include "console_session.h"
#include "utilif/ConfigStore.h"
#include "utilif/FileLock.h"

using namespace std::chrono_literals;
using orvtest::AgentRoot;
using orvtest::Occurrences;

namespace {

class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root_.Path("var/run"));
        ASSERT_TRUE(lock_.try_lock());
        root_.SetConfig("UPPER_NODE", "REGISTERED", "1");
        root_.SetConfig("UPPER_NODE", "HOST", "192.0.2.7");
    }
    void TearDown() override {
        if (listener_.joinable()) {
            sig_->Wakeup();
            listener_.join();
        }
    }
    // Answers every command by writing answer into RUNTIME/PELLORN, as the agent does.
    void Answer(const std::string& answer) {
        sig_ = std::make_unique<AgentSig>(root_.Path("var/run/orv_agent_dbmgmt_service.fifo"));
        listener_ = std::thread([this, answer] {
            while (!sig_->IsWoken()) {
                const int code = sig_->Receive();
                if (code >= 2) {
                    ++commands_;
                    usap_set_param_value(root_.ConfigFile().c_str(), "RUNTIME", "PELLORN",
                                         answer.c_str());
                }
            }
        });
    }
    orvtest::ProcResult Run(const std::string& input) {
        const std::string in = root_.Path("input");
        std::ofstream(in) << input;
        return root_.Start("tovisk", {"-e", "UTF-8", "-d"}, {}, in).Wait(120s);
    }

    AgentRoot root_{{"tovisk"}};
    halden_orvane::FileLock lock_{root_.Path("var/run/pellorn.lck")};
    std::unique_ptr<AgentSig> sig_;
    std::thread listener_;
    std::atomic<int> commands_{0};
};

// The agent itself only answers 0 or 1; any other positive answer still offers the stop,
// while the status screen counts only 1 as running. No engine shows as unregistered.
TEST_F(StandIn, AnswerOtherThanZeroOrOne) {
    Answer("7");
    orvtest::ProcResult r = Run("3\n\nq\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("1) Unregister Agent\n2) Stop Service\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nService Status: stopped\nData Center: 192.0.2.7\n"
                         "Audit Engine: unregistered\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(commands_.load(), 3) << "two menus and one status screen";
    EXPECT_EQ(usap_get_value(root_.ConfigFile().c_str(), "SERVICES", "PELLORN", "<absent>"),
              "<absent>")
        << "a status query changes no wanted state";
}

// The lock is held but no channel exists: each command tries to send ten times, a second
// apart, and gives up; the menu then reads "Detection failed".
TEST_F(StandIn, LockHeldButNoChannel) {
    orvtest::ProcResult r = Run("q\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("2) Detection failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(
        Occurrences(r.err, "SendSig (filename:" +
                               root_.Path("var/run/orv_agent_dbmgmt_service.fifo") + ") false"),
        10)
        << r.err;
    EXPECT_EQ(Occurrences(r.err, "ret:"), 0);
    EXPECT_EQ(usap_get_value(root_.ConfigFile().c_str(), "RUNTIME", "PELLORN", ""), "2")
        << "the command stays marked pending";
}

// Stop and start answered as asked: success texts, wanted state written first.
TEST_F(StandIn, StopAndStartAnswered) {
    Answer("0");
    orvtest::ProcResult r = Run("2\n\nq\n");
    EXPECT_NE(r.out.find("2) Start Service\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The service is starting...\nFailed to start the service.\n"),
              std::string::npos)
        << "an answer of 0 to a start is a failure\n"
        << r.out;
    EXPECT_EQ(usap_get_value(root_.ConfigFile().c_str(), "SERVICES", "PELLORN", ""), "1");
    EXPECT_NE(r.err.find("启动服务失败。"), std::string::npos) << r.err;
}

// A channel that takes one connection into its queue and never accepts (a hung agent with
// a full backlog): a later command must fail its sends and give up like any other instead
// of waiting in its connect for good.
TEST_F(StandIn, ChannelThatNeverAccepts) {
    const std::string fifo = root_.Path("var/run/orv_agent_dbmgmt_service.fifo");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(fifo.size(), sizeof sa.sun_path);
    strcpy(sa.sun_path, fifo.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    orvtest::ProcResult r = Run("0\nq\n");
    close(fd);
    EXPECT_FALSE(r.timedOut) << "the console hung in a command";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Occurrences(r.out, "2) Detection failed\n"), 2) << r.out;
    EXPECT_EQ(Occurrences(r.err, "SendSig (filename:" + fifo + ") false"), 10) << r.err;
}

}  // namespace
