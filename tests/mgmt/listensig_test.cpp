// Command listener over the real control channel, driven like the console drives it.
#include "mgmt/listensig.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "common/AgentSig.h"
#include "mgmt_env.h"
#include "utilif/TaskManager.h"

namespace {

int Occurrences(const std::string& part) {
    const std::string log = fakecap::LogText();
    int n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
        ++n;
    return n;
}

class ListenSigTest : public MgmtTest {
  protected:
    void SetUp() override {
        MgmtTest::SetUp();
        fifo_ = AgentDbmgmtFifoName();
        mgr_ = std::make_unique<halden_orvane::TaskManager>();
        new ListenSig("AgentListenSig", 0, true, mgr_.get());
        ASSERT_TRUE(mgr_->Start());
    }
    void TearDown() override {
        mgr_.reset();
        MgmtTest::TearDown();
    }
    // The console's way: mark the answer pending, send, wait for the answer.
    std::string Command(int code) {
        Set("RUNTIME", "PELLORN", "2");
        EXPECT_TRUE(orvtest_wait(
            [&] { return AgentSig::SendSig(fifo_, static_cast<AgentSig::_AGENT_SIG>(code)); }));
        EXPECT_TRUE(orvtest_wait([&] { return Get("RUNTIME", "PELLORN") != "2"; }));
        return Get("RUNTIME", "PELLORN");
    }
    bool Running() {
        halden_orvane::TASK_STATUS st;
        mgr_->GetStatus(st);
        return st.State() == 1;
    }

    std::string fifo_;
    std::unique_ptr<halden_orvane::TaskManager> mgr_;
};

}  // namespace

TEST_F(ListenSigTest, ConsoleCommandsSwitchCaptureAndAnswerInTheConfiguration) {
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_START), "1");
    EXPECT_EQ(Get("SERVICES", "PELLORN"), "1");
    EXPECT_TRUE(fakecap::Running());
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STATUS), "1");
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_START), "1") << "a start while running restarts";
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STOP), "0");
    EXPECT_EQ(Get("SERVICES", "PELLORN"), "0");
    EXPECT_FALSE(fakecap::Running());
    fakecap::SetRunning(true);
    fakecap::SetRunningCode(17);
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STATUS), "1") << "status 17 counts as running";

    const std::string log = fakecap::LogText();
    for (const char* line :
         {"ListenSig init successed.", "waiting for command...", "command received: 3",
          "starting packet capture service...", "stopping packet capture service...",
          "check packet capture service state...(running)"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_TRUE(Running());
}

TEST_F(ListenSigTest, UnknownCodesAndBrokenClientsAreSurvived) {
    Set("RUNTIME", "PELLORN", "2");
    ASSERT_TRUE(orvtest_wait(
        [&] { return AgentSig::SendSig(fifo_, static_cast<AgentSig::_AGENT_SIG>(9)); }));
    ASSERT_TRUE(orvtest_wait(
        [] { return fakecap::LogText().find("command received: 9") != std::string::npos; }));
    EXPECT_EQ(Get("RUNTIME", "PELLORN"), "2") << "code 9 writes no answer";

    // Values below 2 are no commands but failed waits; then a client that connects and
    // closes without a code is one too. The listener goes on after each.
    ASSERT_TRUE(orvtest_wait(
        [&] { return AgentSig::SendSig(fifo_, static_cast<AgentSig::_AGENT_SIG>(-4)); }));
    ASSERT_TRUE(orvtest_wait([] { return Occurrences("wait command failed, errno: ") == 1; }));
    EXPECT_EQ(Occurrences("command received: -4"), 0);
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", fifo_.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        close(fd);
    }
    ASSERT_TRUE(orvtest_wait([] { return Occurrences("wait command failed, errno: ") == 2; }));
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_STATUS), "0") << "the listener goes on after 2 s";
    EXPECT_TRUE(Running());
}

TEST_F(ListenSigTest, ExitCommandAnswersFirstThenEndsTheModules) {
    EXPECT_EQ(Command(AgentSig::AGENT_SIG_EXIT), "0");
    EXPECT_TRUE(orvtest_wait([&] { return !Running(); }));
    EXPECT_NE(fakecap::LogText().find("notify agent service to exit"), std::string::npos);
}

TEST_F(ListenSigTest, StopEndsAWaitWithoutACommand) {
    ASSERT_TRUE(orvtest_wait([&] { return std::filesystem::is_socket(fifo_); }));
    mgr_->Stop(5);
    EXPECT_FALSE(Running());
    mgr_.reset();
    EXPECT_FALSE(std::filesystem::exists(fifo_)) << "the channel goes with the listener";
}
