// Capture switch and module host: recorded states, restarts, serialization, start and stop.
#include <future>
#include <thread>

#include "common/AgentSig.h"
#include "mgmt/dataexch.h"
#include "mgmt/ssm_mgmt.h"
#include "mgmt_env.h"
#include "utilif/Task.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

using SwitchTest = MgmtTest;

TEST_F(SwitchTest, SwitchRecordsWantedAndRunningState) {
    struct Case {
        const char* name;
        bool runningBefore;
        bool on;
        int runningCode;
        int startResult;
        bool expectRunning;
        const char* wanted;
        const char* runtime;
        std::vector<std::string> switches;
    };
    const Case cases[] = {
        {"start from stopped", false, true, 1, 0, true, "1", "1", {"stop", "start"}},
        {"start while running restarts", true, true, 1, 0, true, "1", "1", {"stop", "start"}},
        {"status 17 counts as running", false, true, 17, 0, true, "1", "1", {"stop", "start"}},
        {"failed start", false, true, 1, 2, false, "1", "0", {"stop", "start"}},
        {"stop", true, false, 1, 0, false, "0", "0", {"stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakecap::Reset();
        fakecap::SetRunning(c.runningBefore);
        fakecap::SetRunningCode(c.runningCode);
        fakecap::SetStartResult(c.startResult);
        EXPECT_EQ(PktServerSwitch(c.on), c.expectRunning);
        EXPECT_EQ(Get("SERVICES", "PELLORN"), c.wanted);
        EXPECT_EQ(Get("RUNTIME", "PELLORN"), c.runtime);
        EXPECT_EQ(fakecap::Switches(), c.switches);
        const std::string log = fakecap::LogText();
        EXPECT_TRUE(Contains(log, "stoping pkt server ret:0")) << log;
        EXPECT_EQ(Contains(log, "starting pkt server ret:" + std::to_string(c.startResult)), c.on)
            << log;
    }
}

TEST_F(SwitchTest, ConcurrentSwitchesNeverOverlapAndTheLastOneWins) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                PktServerSwitch((i + t) % 2 == 0);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(fakecap::Overlaps(), 0);
    // The keys were written inside the same step as the switch, so they agree with it.
    EXPECT_EQ(Get("RUNTIME", "PELLORN"), fakecap::Running() ? "1" : "0");
    EXPECT_EQ(Get("SERVICES", "PELLORN"), fakecap::Running() ? "1" : "0");
}

TEST_F(SwitchTest, EnsureActsOnlyWhenTheFreshStatusDiffers) {
    int abnormal = 0;
    fakecap::SetRunning(true);
    EXPECT_TRUE(PktServerEnsure([] { return true; }, [&](bool) { ++abnormal; }));
    EXPECT_EQ(abnormal, 0);
    EXPECT_TRUE(fakecap::Switches().empty()) << "a running capture that is wanted is left alone";

    fakecap::SetRunning(false);
    bool seen = true;
    EXPECT_TRUE(PktServerEnsure([] { return true; }, [&](bool running) { seen = running; }));
    EXPECT_FALSE(seen);
    EXPECT_EQ(fakecap::Switches(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(Get("SERVICES", "PELLORN"), "<absent>") << "recovery writes no configuration";
}

TEST_F(SwitchTest, StopWithoutStartStopsCaptureAndLogs) {
    fakecap::SetRunning(true);
    EXPECT_EQ(MgmtStop(), 0);
    EXPECT_FALSE(fakecap::Running());
    const std::string log = fakecap::LogText();
    EXPECT_TRUE(Contains(log, "stopping mgmt modules...")) << log;
    EXPECT_TRUE(Contains(log, "stopping mgmt modules completed")) << log;
    EXPECT_EQ(MgmtStatus(), 2);
}

TEST_F(SwitchTest, CaptureSwitchedOnWhileTheModulesStopEndsToo) {
    Register();
    Set("SERVICES", "PELLORN", "1");
    ASSERT_EQ(MgmtStart(), 0);
    // The state monitor's first round starts capture and the policy synchronizer's event
    // follows it; from then on the modules leave the wanted, running capture alone, so
    // the next stop is the one MgmtStop begins with.
    ASSERT_TRUE(orvtest_wait([] {
        return fakecap::Running() && Contains(fakecap::LogText(), "StateMonit syn info...");
    }));
    fakecap::RunAgainAfterNextStop();
    EXPECT_EQ(MgmtStop(), 0);
    EXPECT_FALSE(fakecap::Running()) << "no capture outlives the modules";
}

TEST_F(SwitchTest, UnregisteredAgentFailsToStartItsModules) {
    EXPECT_EQ(MgmtStart(), 2);
    EXPECT_EQ(MgmtStatus(), 2);
    EXPECT_TRUE(g_Task.empty());
    EXPECT_EQ(MgmtStop(), 0);
    EXPECT_EQ(g_MgrMgmt, nullptr);
    const std::string log = fakecap::LogText();
    EXPECT_TRUE(Contains(log, "reportStat get centIp fail.")) << log;
    EXPECT_TRUE(Contains(log, "starting mgmt modules failed, exit")) << log;
}

TEST_F(SwitchTest, ExitCommandEndsEveryModule) {
    // A data center that refuses connections: every request fails at once.
    Register();
    Set("SERVICES", "PELLORN", "1");
    ASSERT_EQ(MgmtStart(), 0);
    ASSERT_EQ(g_Task.size(), 3u);
    EXPECT_EQ(g_Task[0]->Name(), "AgentSynPolicy");
    EXPECT_EQ(g_Task[1]->Name(), "AgentStateMonit");
    EXPECT_EQ(g_Task[2]->Name(), "AgentListenSig");
    EXPECT_EQ(MgmtStatus(), 1);
    // Capture is wanted, so the state monitor's first round starts it.
    EXPECT_TRUE(orvtest_wait([] { return fakecap::Running(); }));

    const std::string fifo = AgentDbmgmtFifoName();
    EXPECT_TRUE(orvtest_wait([&] { return AgentSig::SendSig(fifo, AgentSig::AGENT_SIG_EXIT); }));
    EXPECT_TRUE(orvtest_wait([] { return MgmtStatus() == 2; }));
    EXPECT_EQ(Get("RUNTIME", "PELLORN"), "0");
    EXPECT_EQ(fakecap::QuitRequests(), 1) << "a requested end, which the agent exits 0 for";
    EXPECT_EQ(MgmtStop(), 0);
    EXPECT_FALSE(fakecap::Running()) << "stopping the modules stops capture first";
    EXPECT_FALSE(std::filesystem::exists(fifo)) << "the channel is closed with the listener";
}

TEST_F(SwitchTest, NothingStartsCaptureOnceTheStopHasBegun) {
    Register();
    ASSERT_EQ(MgmtStart(), 0);
    PktServerShutdown();  // what MgmtStop does first
    // The modules still run: only the record is emptied, not the loggers they write to.
    ASSERT_TRUE(fakecap::ForgetCalls());
    EXPECT_FALSE(PktServerSwitch(true));
    EXPECT_FALSE(PktStatusRunning(PktServerStart()));
    EXPECT_FALSE(PktServerEnsure([] { return true; }, [](bool) {}));
    for (const std::string& c : fakecap::Switches())
        EXPECT_NE(c, "start");
    EXPECT_NE(fakecap::LogText().find("capture not started: the agent is stopping"),
              std::string::npos);
    EXPECT_EQ(MgmtStop(), 0);
    // A new start of the modules may switch capture again.
    ASSERT_EQ(MgmtStart(), 0);
    EXPECT_TRUE(PktServerSwitch(true));
    EXPECT_EQ(MgmtStop(), 0);
}

TEST_F(SwitchTest, AReplayStartsOnlyAfterTheFirstPolicySynchronization) {
    g_CaptureSource = CAPTURE_SOURCE_FILE;
    PktServerReset();
    EXPECT_FALSE(PktServerSwitch(true));
    int abnormal = 0;
    EXPECT_FALSE(PktServerEnsure([] { return true; }, [&](bool) { ++abnormal; }));
    EXPECT_EQ(abnormal, 0) << "waiting for the policy is not an abnormal state";
    EXPECT_FALSE(fakecap::Running());
    PktServerPolicyReady();
    EXPECT_TRUE(PktServerEnsure([] { return true; }, [&](bool) { ++abnormal; }));
    EXPECT_EQ(abnormal, 1);

    // Live capture does not wait: it starts on the policy saved before.
    fakecap::Reset();
    g_CaptureSource = CAPTURE_SOURCE_CONFIG;
    PktServerReset();
    EXPECT_TRUE(PktServerSwitch(true));
}

TEST_F(SwitchTest, RestartOnChangeRestartsOnlyARunningCapture) {
    int told = 0;
    EXPECT_FALSE(PktServerEnsureRestart([&] { ++told; }));
    EXPECT_EQ(told, 0);
    EXPECT_TRUE(fakecap::Switches().empty()) << "a stopped capture stays stopped";
    fakecap::SetRunning(true);
    EXPECT_TRUE(PktServerEnsureRestart([&] { ++told; }));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(fakecap::Switches(), (std::vector<std::string>{"stop", "start"}));
}
