// State monitor: report text, settings reload, recovery on a fresh status, load rules
// acting on capture, events.
#include "mgmt/statemonit.h"

#include <sys/wait.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "mgmt/dataexch.h"
#include "mgmt_env.h"
#include "platform/MonIf.h"

namespace {

class StateMonitTest : public MgmtTest {
  protected:
    StateMonit monit_{"AgentStateMonit", 0, true, nullptr};
};

}  // namespace

TEST_F(StateMonitTest, StateReportIsPrettyPrintedWithMembersInOrder) {
    _AGENT_STATE s;
    s.cpu_usage = 42;
    s.cpu_cores = 8;
    s.mem_used = 18446744073709551615ull;
    s.mem_total = 1ull << 40;
    s.service_status = true;
    s.pkt_captured = 100;
    s.pkt_sent = 90;
    s.pkt_dropped_agent = 7;
    s.pkt_dropped_kernel = 5;
    s.pkt_spooled = 3;
    EXPECT_EQ(StateMonit::BuildStateReport(s, "ab\"c", 1767000000ull, ""),
              "{\n"
              "    \"ssid\": \"ab\\\"c\",\n"
              "    \"cpu_usage\": 42,\n"
              "    \"cpu_cores\": 8,\n"
              "    \"mem_used\": 18446744073709551615,\n"
              "    \"mem_total\": 1099511627776,\n"
              "    \"service_status\": \"1\",\n"
              "    \"system_time\": \"1767000000\",\n"
              "    \"startup_time\": \"\",\n"
              "    \"captured\": 100,\n"
              "    \"sent\": 90,\n"
              "    \"dropped_agent\": 7,\n"
              "    \"dropped_kernel\": 5,\n"
              "    \"spooled\": 3\n"
              "}");
}

TEST_F(StateMonitTest, HostReportListsInterfacesWithEncodedAttributes) {
    MonIfCollection ifs;
    MonIf lo;
    lo.name = "lo";
    lo.type = 0;
    lo.attrs = {{"IPv6", "::1"}, {"IPv4", "127.0.0.1"}};
    MonIf eth;
    eth.name = "eth0";
    eth.attrs = {{"MAC", "02:fc:00:00:00:01"}, {"IPv4", "10.0.0.2,10.0.0.3"}};
    ifs.push_back(lo);
    ifs.push_back(eth);
    EXPECT_EQ(
        StateMonit::BuildInfoReport("s1", "db7", "Debian 12", "x86_64", ifs),
        "{\n"
        "    \"ssid\": \"s1\",\n"
        "    \"host\": \"db7\",\n"
        "    \"version\": \"v3.6.4\",\n"
        "    \"oper_system\": \"Debian 12\",\n"
        "    \"plate_system\": \"x86_64\",\n"
        "    \"if\": [\n"
        "        {\n"
        "            \"name\": \"lo\",\n"
        "            \"type\": 0,\n"
        "            \"attributes\": \"IPv4=127.0.0.1&IPv6=%3A%3A1\"\n"
        "        },\n"
        "        {\n"
        "            \"name\": \"eth0\",\n"
        "            \"type\": 1,\n"
        "            \"attributes\": \"IPv4=10.0.0.2%2C10.0.0.3&MAC=02%3Afc%3A00%3A00%3A00%3A01\"\n"
        "        }\n"
        "    ]\n"
        "}");
    const std::string none = StateMonit::BuildInfoReport("s1", "db7", "Debian 12", "x86_64", {});
    EXPECT_NE(none.find("\"if\": []"), std::string::npos) << none;
}

TEST_F(StateMonitTest, UpdateConfLoadsEachNewSetOfSettings) {
    monit_.UpdateConf();
    EXPECT_EQ(monit_.CurrentConf().pauseOnHeavy, 0);
    EXPECT_FALSE(monit_.Wanted());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        Set("STATE_MONIT_CONF", "PAUSE_ON_HEAVY", "1");
        Set("STATE_MONIT_CONF", "PAUSE_THRESHOLD", std::to_string(80 + round));
        Set("STATE_MONIT_CONF", "PAUSE_DURATION", std::to_string(30 * round));
        Set("STATE_MONIT_CONF", "PAUSE_ON_LIGHT", "1");
        Set("STATE_MONIT_CONF", "LIGHT_THRESHOLD", std::to_string(round));
        Set("STATE_MONIT_CONF", "LIGHT_DURATION", "-5");
        Set("SERVICES", "PELLORN", round % 2 ? "1" : "0");
        monit_.UpdateConf();
        const MONIT_CONF c = monit_.CurrentConf();
        EXPECT_EQ(c.pauseOnHeavy, 1);
        EXPECT_EQ(c.pauseThreshold, 80 + round);
        EXPECT_EQ(c.pauseDuration, 30 * round);
        EXPECT_EQ(c.pauseOnLight, 1);
        EXPECT_EQ(c.lightThreshold, round);
        EXPECT_EQ(c.lightDuration, -5);
        EXPECT_EQ(monit_.Wanted(), round % 2 == 1);
    }
}

// A boot logger that holds the first thread to log (a reload that has read the settings
// and not yet made them current) until released() holds, or 2 s at most.
class GateLogger : public Logger {
  public:
    explicit GateLogger(std::function<bool()> released) : released_(std::move(released)) {}
    bool LevelEnabled(int) const override {
        std::unique_lock<std::mutex> lk(m_);
        if (held_)
            return false;
        held_ = true;
        cv_.notify_all();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!released_() && std::chrono::steady_clock::now() < end) {
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lk.lock();
        }
        return false;
    }
    void WaitHeld() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return held_; });
    }

  private:
    std::function<bool()> released_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    mutable bool held_ = false;
};

// Two reloads at once, one of them started after a write: what the later one read stays
// current, not the older settings of a reload that happened to finish after it.
TEST_F(StateMonitTest, AReloadThatReadEarlierNeverOverwritesALaterOne) {
    Set("STATE_MONIT_CONF", "PAUSE_THRESHOLD", "1");
    // The early reload goes on only once the later one's settings are current.
    GateLogger gate([&] { return monit_.CurrentConf().pauseThreshold == 2; });
    Logger* const saved = g_bootLogger;
    g_bootLogger = &gate;
    std::thread early([&] { monit_.UpdateConf(); });
    gate.WaitHeld();  // it has read 1
    // Another process writes the setting meanwhile, then a reload starts.
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0)
        _exit(usap_set_param_value(cfg_.c_str(), "STATE_MONIT_CONF", "PAUSE_THRESHOLD", "2"));
    int st = 0;
    waitpid(kid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::thread later([&] { monit_.UpdateConf(); });
    later.join();
    early.join();
    g_bootLogger = saved;
    EXPECT_EQ(monit_.CurrentConf().pauseThreshold, 2);
}

TEST_F(StateMonitTest, RecoveryActsOnTheStatusAtTheMomentOfSwitching) {
    struct Case {
        const char* name;
        bool wanted, sampled, actual;
        std::vector<std::string> switches;
        bool after;
        bool logged;
    };
    const Case cases[] = {
        {"wanted and stopped: started", true, false, false, {"stop", "start"}, true, true},
        {"not wanted and running: stopped", false, true, true, {"stop"}, false, true},
        {"in the wanted state: nothing", true, true, true, {}, true, false},
        // Another module started capture after the sample was taken: no second restart.
        {"started meanwhile: left alone", true, false, true, {}, true, false},
        {"stopped meanwhile: left alone", false, true, false, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakecap::Reset();
        Set("SERVICES", "PELLORN", c.wanted ? "1" : "0");
        monit_.UpdateConf();
        fakecap::SetRunning(c.actual);
        _AGENT_STATE s;
        s.service_status = c.sampled;
        monit_.CheckPktState(s);
        EXPECT_EQ(fakecap::Switches(), c.switches);
        EXPECT_EQ(s.service_status, c.after);
        const std::string log = fakecap::LogText();
        EXPECT_EQ(log.find("monit pkt service state abnormal:") != std::string::npos, c.logged)
            << log;
        EXPECT_EQ(log.find("recover pkt service state :") != std::string::npos, c.logged) << log;
        EXPECT_EQ(Get("RUNTIME", "PELLORN"), "<absent>") << "recovery records no run state";
    }
}

TEST_F(StateMonitTest, HeavyLoadPausesCaptureAndLightLoadResumesIt) {
    Set("STATE_MONIT_CONF", "PAUSE_ON_HEAVY", "1");
    Set("STATE_MONIT_CONF", "PAUSE_THRESHOLD", "0");
    Set("STATE_MONIT_CONF", "PAUSE_DURATION", "20");
    Set("SERVICES", "PELLORN", "1");
    fakecap::SetRunning(true);
    monit_.UpdateConf();
    _AGENT_STATE s;
    s.cpu_usage = 3;
    monit_.CheckRule(s);
    monit_.CheckRule(s);
    EXPECT_TRUE(fakecap::Running()) << "20 seconds of load are not more than 20";
    monit_.CheckRule(s);
    EXPECT_FALSE(fakecap::Running());
    EXPECT_EQ(Get("SERVICES", "PELLORN"), "0");
    EXPECT_EQ(Get("RUNTIME", "PELLORN"), "0");
    EXPECT_FALSE(monit_.Wanted()) << "the pause reloads the wanted state";

    Set("STATE_MONIT_CONF", "PAUSE_ON_HEAVY", "0");
    Set("STATE_MONIT_CONF", "PAUSE_ON_LIGHT", "1");
    Set("STATE_MONIT_CONF", "LIGHT_THRESHOLD", "10");
    Set("STATE_MONIT_CONF", "LIGHT_DURATION", "0");
    monit_.UpdateConf();
    monit_.CheckRule(s);
    EXPECT_TRUE(fakecap::Running());
    EXPECT_EQ(Get("SERVICES", "PELLORN"), "1");
    EXPECT_EQ(Get("RUNTIME", "PELLORN"), "1");
    EXPECT_TRUE(monit_.Wanted());
}

TEST_F(StateMonitTest, EventsReloadAndRecheckOrDoNothing) {
    Set("SERVICES", "PELLORN", "1");
    monit_.OnEvent(TEV_STATE_MONIT, 3, 0);
    monit_.HandleEvents();
    EXPECT_TRUE(fakecap::Switches().empty());
    EXPECT_FALSE(monit_.Wanted()) << "value 3 reloads nothing";

    monit_.OnEvent(TEV_STATE_MONIT, 0, 0);
    EXPECT_FALSE(monit_.Wanted()) << "queued for the monitor's own thread, not run by the sender";
    monit_.HandleEvents();
    EXPECT_TRUE(monit_.Wanted());
    EXPECT_TRUE(fakecap::Running()) << "reload finds capture wanted but stopped";
    EXPECT_NE(fakecap::LogText().find("StateMonit reload conf...\n"), std::string::npos);

    EXPECT_FALSE(monit_.IsStopped());
    monit_.OnEvent(0, 0, 0);
    EXPECT_TRUE(monit_.IsStopped());
}

TEST_F(StateMonitTest, InitNeedsADataCenter) {
    EXPECT_FALSE(monit_.Init());
    EXPECT_NE(fakecap::LogText().find("reportStat get centIp fail."), std::string::npos);
    Register();
    EXPECT_TRUE(monit_.Init());
}

TEST_F(StateMonitTest, ResumeSwitchesOnOnlyWhatAPauseSwitchedOff) {
    Set("STATE_MONIT_CONF", "PAUSE_ON_LIGHT", "1");
    Set("STATE_MONIT_CONF", "LIGHT_THRESHOLD", "50");
    Set("STATE_MONIT_CONF", "LIGHT_DURATION", "0");
    Set("SERVICES", "PELLORN", "1");
    fakecap::SetRunning(true);
    monit_.UpdateConf();
    _AGENT_STATE s;
    s.cpu_usage = 3;
    for (int cycle = 0; cycle < 3; ++cycle)
        monit_.CheckRule(s);
    EXPECT_TRUE(fakecap::Switches().empty())
        << "nothing was paused: a running capture is left alone";

    // Switched off by the console, not by a pause: the light load does not switch it on.
    Set("SERVICES", "PELLORN", "0");
    fakecap::SetRunning(false);
    monit_.UpdateConf();
    monit_.CheckRule(s);
    EXPECT_FALSE(fakecap::Running());

    // Paused by the heavy rule, then resumed once by the light rule.
    Set("SERVICES", "PELLORN", "1");
    fakecap::SetRunning(true);
    Set("STATE_MONIT_CONF", "PAUSE_ON_HEAVY", "1");
    Set("STATE_MONIT_CONF", "PAUSE_THRESHOLD", "0");
    Set("STATE_MONIT_CONF", "PAUSE_DURATION", "-1");
    Set("STATE_MONIT_CONF", "PAUSE_ON_LIGHT", "0");
    monit_.UpdateConf();
    monit_.CheckRule(s);
    EXPECT_FALSE(fakecap::Running());
    Set("STATE_MONIT_CONF", "PAUSE_ON_HEAVY", "0");
    Set("STATE_MONIT_CONF", "PAUSE_ON_LIGHT", "1");
    monit_.UpdateConf();
    fakecap::Reset();
    monit_.CheckRule(s);
    EXPECT_EQ(fakecap::Switches(), (std::vector<std::string>{"stop", "start"}));
    monit_.CheckRule(s);
    EXPECT_EQ(fakecap::Switches().size(), 2u) << "one resume for one pause";
}

TEST_F(StateMonitTest, StateCarriesTheCaptureTotals) {
    PERF_TOTALS t;
    t.captured = 10;
    t.sent = 6;
    t.droppedAgent = 3;
    t.droppedKernel = 2;
    fakecap::SetTotals(t);
    _AGENT_STATE s;
    monit_.GetState(s);
    EXPECT_EQ(s.pkt_captured, 10u);
    EXPECT_EQ(s.pkt_sent, 6u);
    EXPECT_EQ(s.pkt_dropped_agent, 3u);
    EXPECT_EQ(s.pkt_dropped_kernel, 2u);
}
