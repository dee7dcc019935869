// Command listener over the real control channel, driven like the console drives it.
#include "mgmt/listensig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "common/AgentSig.h"
#include "mgmt/statemonit.h"
#include "mgmt_env.h"
#include "tests/support/Prerequisite.h"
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
        if (WithMonitor())
            monit_ = new StateMonit("AgentStateMonit", 0, true, mgr_.get());
        BeforeStart();
        ASSERT_TRUE(mgr_->Start());
    }
    virtual bool WithMonitor() const { return false; }
    virtual void BeforeStart() {}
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
    StateMonit* monit_ = nullptr;  // owned by mgr_
};

// The listener beside the real state monitor, registered with a data center that
// refuses at once.
class ListenerAndMonitorTest : public ListenSigTest {
  protected:
    bool WithMonitor() const override { return true; }
    void BeforeStart() override { Register(); }
};

// A data center that takes connections and never answers them: every request of the
// state monitor waits for its time-out.
class SilentCenterTest : public ListenSigTest {
  protected:
    bool WithMonitor() const override { return true; }
    void BeforeStart() override {
        const unsigned pid = static_cast<unsigned>(getpid());
        const std::string ip =
            "127.63." + std::to_string(pid / 254 % 254 + 1) + "." + std::to_string(pid % 254 + 1);
        // Certificates, so that requests get as far as the silent handshake.
        const std::string mk = std::string(ORV_SOURCE_DIR) + "/scripts/mkcerts " + AgentEtcPath() +
                               " " + ip + " >/dev/null 2>&1";
        if (std::system(mk.c_str()) != 0)
            ORV_SKIP_MISSING() << "scripts/mkcerts could not make certificates";
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(43777);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
        ASSERT_EQ(listen(fd_, 16), 0);
        Set("UPPER_NODE", "HOST", ip);
    }
    void TearDown() override {
        ListenSigTest::TearDown();
        close(fd_);
    }
    int fd_ = -1;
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

// The monitor learns of every console switch at once, in both directions, and its
// rounds keep what the console chose.
TEST_F(ListenerAndMonitorTest, TheMonitorLearnsOfConsoleSwitchesAndKeepsThem) {
    auto synced = [] { return Occurrences("StateMonit syn info...\n"); };
    for (bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "start" : "stop");
        const int before = synced();
        EXPECT_EQ(Command(on ? AgentSig::AGENT_SIG_START : AgentSig::AGENT_SIG_STOP),
                  on ? "1" : "0");
        ASSERT_TRUE(orvtest_wait([&] { return synced() > before; })) << "the monitor was told";
        ASSERT_TRUE(orvtest_wait([&] { return monit_->Wanted() == on; }));
        // A round of the monitor now finds capture in the state the console chose.
        _AGENT_STATE st;
        monit_->GetState(st);
        EXPECT_EQ(st.service_status, on);
        EXPECT_EQ(fakecap::Running(), on);
    }
    EXPECT_EQ(Occurrences("monit pkt service state abnormal:"), 0) << fakecap::LogText();
}

// The monitor's requests wait on a silent data center; the listener answers the console
// at once all the same, since the monitor handles its events on its own thread.
TEST_F(SilentCenterTest, CommandsAreAnsweredWhileTheMonitorWaitsOnTheDataCenter) {
    for (int code :
         {AgentSig::AGENT_SIG_START, AgentSig::AGENT_SIG_STOP, AgentSig::AGENT_SIG_START}) {
        SCOPED_TRACE(code);
        Set("RUNTIME", "PELLORN", "2");
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(orvtest_wait(
            [&] { return AgentSig::SendSig(fifo_, static_cast<AgentSig::_AGENT_SIG>(code)); }));
        ASSERT_TRUE(orvtest_wait([&] { return Get("RUNTIME", "PELLORN") != "2"; }));
        // Promised within a second; checked with a wide margin.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    EXPECT_TRUE(fakecap::Running());
}
