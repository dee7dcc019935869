// The engine sink killed (kill -9) and, 3 s later, restarted ten times while the agent
// captures live traffic: the agent reconnects to each new sink within its probing interval, keeps
// capturing, and at the end its counts add up: captured = sent + dropped, and every frame
// counted as sent reached a sink.
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FaultWorld.h"
#include "tests/support/Prerequisite.h"

using namespace std::chrono_literals;
using faulttest::FaultWorld;
using faulttest::Slurp;

namespace {

struct Totals {
    unsigned long long captured = 0, sent = 0, dropped = 0, inFlight = 0;
    bool found = false;
};

// The agent's last totals line.
Totals LastTotals(const std::string& log) {
    Totals t;
    const size_t at = log.rfind("[Total    ]: ");
    if (at != std::string::npos)
        t.found = std::sscanf(log.c_str() + at,
                              "[Total    ]: %llu captured = %llu sent + %llu dropped by agent + "
                              "%llu in flight",
                              &t.captured, &t.sent, &t.dropped, &t.inFlight) == 4;
    return t;
}

// The frames the agent's last statistics count as sent (acknowledged by the engine).
unsigned long long LastSent(const std::string& log) {
    const size_t at = log.rfind(" sent, speed:");
    if (at == std::string::npos)
        return 0;
    size_t from = log.rfind(' ', at - 1);
    return std::strtoull(log.c_str() + (from == std::string::npos ? 0 : from + 1), nullptr, 10);
}

// Records of a pcap file, up to the first one cut short.
uint64_t PcapRecords(const std::string& path) {
    const std::string d = Slurp(path);
    uint64_t n = 0;
    for (size_t off = 24; off + 16 <= d.size(); ++n) {
        uint32_t incl;
        std::memcpy(&incl, d.data() + off + 8, 4);
        if (off + 16 + incl > d.size())
            break;
        off += 16 + incl;
    }
    return n;
}

}  // namespace

TEST(EngineRestarts, AgentReconnectsKeepsCapturingAndItsCountsAddUp) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "live capture needs root";
    FaultWorld w(85);
    if (!w.Unusable().empty())
        ORV_SKIP_MISSING() << w.Unusable();
    ASSERT_TRUE(w.StartCenter());
    std::vector<std::string> outputs;
    const auto startSink = [&] {
        outputs.push_back(w.Root().Path("sink" + std::to_string(outputs.size()) + ".pcap"));
        return w.StartSink({"--pcap-out", outputs.back()});
    };
    ASSERT_TRUE(startSink());
    w.StartAgent({"-s", "-p", "1", "-l", "INFO"});
    ASSERT_TRUE(
        w.Await([&] { return w.AgentLog().find(" sent, speed:") != std::string::npos; }, 60s))
        << w.AgentLog();
    faulttest::Traffic traffic(w.Ip(), 2);

    for (int i = 0; i <= 10; ++i) {
        SCOPED_TRACE("sink " + std::to_string(i));
        if (i > 0) {
            w.StopSink(SIGKILL);
            // The engine stays away a while, as a restarting one does: the agent's
            // attempts meanwhile fail and its probing decides when it comes back.
            std::this_thread::sleep_for(3s);
            ASSERT_TRUE(startSink());
        }
        // The agent probes a missing engine every 2 s: it is back well within this.
        ASSERT_TRUE(w.Await(
            [&] { return w.Sink().ErrSoFar().find("connected") != std::string::npos; }, 15s))
            << w.AgentLog().substr(w.AgentLog().size() > 4000 ? w.AgentLog().size() - 4000 : 0);
        // Frames flow again into this sink.
        const unsigned long long sentBefore = LastSent(w.AgentLog());
        ASSERT_TRUE(w.Await([&] { return LastSent(w.AgentLog()) > sentBefore + 100; }, 30s))
            << w.AgentLog().substr(w.AgentLog().size() > 4000 ? w.AgentLog().size() - 4000 : 0);
    }
    const orvtest::ProcResult r = w.StopAgent(SIGTERM, 10s);
    EXPECT_EQ(r.exitCode, 0);
    w.StopSink(SIGTERM);

    const Totals t = LastTotals(r.err);
    ASSERT_TRUE(t.found) << r.err;
    EXPECT_EQ(t.inFlight, 0u);
    EXPECT_EQ(t.captured, t.sent + t.dropped) << "captured = sent + dropped";
    uint64_t received = 0;
    for (const std::string& f : outputs)
        received += PcapRecords(f);
    EXPECT_GE(received, t.sent) << "every frame counted as sent reached a sink";
    std::printf("captured %llu, sent %llu, dropped %llu, received by the sinks %llu\n", t.captured,
                t.sent, t.dropped, static_cast<unsigned long long>(received));
}
