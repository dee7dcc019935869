// SIGTERM ends the agent with exit code 0 within 5 seconds whatever state it is in and
// whatever its peers do.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultWorld.h"
#include "tests/support/Prerequisite.h"

using namespace std::chrono_literals;
using faulttest::FaultWorld;

namespace {

// One row of the table below. The test calls before with the data center already up and the agent
// not yet started. It then polls reached, so that function must bear being called many times.
struct State {
    const char* name;
    // Prepares the world before the agent starts (faults, policy, peers).
    std::function<void(FaultWorld&)> before;
    // True once the agent is in the state.
    std::function<bool(FaultWorld&)> reached;
};

bool Has(FaultWorld& w, const char* text) {
    return w.AgentLog().find(text) != std::string::npos;
}

}  // namespace

TEST(TermInEveryState, ExitsWithZeroWithinFiveSeconds) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "live capture needs root";
    // Declared outside the table because the stalled-engine row creates it from inside a polled
    // lambda and the loop ends it after the stop.
    std::unique_ptr<faulttest::Traffic> traffic;
    const std::string pause =
        R"({"type":2,"pause_on_heavy":"1","heavy_threshold":"0","heavy_duration":"10",)"
        R"("resume_on_light":"0","light_threshold":"0","light_duration":"0"})";
    // The delays of 120000 ms outlast the 60 s wait plus the 5 s stop, so the request is still
    // unanswered when SIGTERM arrives.
    const State states[] = {
        {"starting", [](FaultWorld&) {}, [](FaultWorld& w) { return !w.AgentLog().empty(); }},
        {"synchronizing", [](FaultWorld& w) { w.SetFaults(R"({"getrule":{"delay_ms":120000}})"); },
         [](FaultWorld& w) { return !w.Requests("getrule").empty(); }},
        {"capturing", [](FaultWorld& w) { ASSERT_TRUE(w.StartSink()); },
         [](FaultWorld& w) { return Has(w, "captured, speed"); }},
        {"data center stalled",
         [](FaultWorld& w) { w.SetFaults(R"({"getcmd":{"delay_ms":120000}})"); },
         [](FaultWorld& w) { return !w.Requests("getcmd").empty(); }},
        // The engine takes the connection and then reads nothing while frames pour in.
        {"engine stalled",
         [](FaultWorld& w) {
             ASSERT_TRUE(w.StartSink());
             // A stopped process keeps its listening socket, so the kernel still completes
             // connections and buffers data until the buffers are full.
             w.Sink().Signal(SIGSTOP);
         },
         [&](FaultWorld& w) {
             if (!Has(w, "captured, speed"))
                 return false;
             // Only the first poll after capture has begun starts the generator; later polls just
             // read its counter.
             if (!traffic)
                 traffic = std::make_unique<faulttest::Traffic>(w.Ip(), 0);
             // The shift binds before the comparison: 256 << 20 is 268435456 bytes, or 256 MiB.
             return traffic->Sent() > 256LL << 20;
         }},
        {"paused by load",
         [&](FaultWorld& w) {
             w.SetPolicy(0, "", pause);
             // The same values as in the policy text (1, 0 and 10), so the agent's own
             // configuration and the policy agree.
             w.Root().SetConfig("STATE_MONIT_CONF", "PAUSE_ON_HEAVY", "1");
             w.Root().SetConfig("STATE_MONIT_CONF", "PAUSE_THRESHOLD", "0");
             w.Root().SetConfig("STATE_MONIT_CONF", "PAUSE_DURATION", "10");
         },
         [](FaultWorld& w) { return w.Cfg("SERVICES", "PELLORN") == "0"; }},
    };
    for (const State& s : states) {
        SCOPED_TRACE(s.name);
        FaultWorld w(82);
        if (!w.Unusable().empty())
            ORV_SKIP_MISSING() << w.Unusable();
        ASSERT_TRUE(w.StartCenter());
        s.before(w);
        w.StartAgent({"-s", "-p", "1", "-l", "DEBUG"});
        ASSERT_TRUE(w.Await([&] { return s.reached(w); }, 60s)) << w.AgentLog();
        // An agent that had already exited by itself would otherwise pass for one that stopped
        // quickly.
        ASSERT_TRUE(w.Agent().Running()) << w.AgentLog();
        // The measured time is only printed; the limit itself is the 5 s given to StopAgent,
        // checked through timedOut.
        const auto t0 = std::chrono::steady_clock::now();
        const orvtest::ProcResult r = w.StopAgent(SIGTERM, 5s);
        fprintf(stderr, "%s: %lld ms\n", s.name,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count());
        // Ends the load before the next row, which gets a new world.
        traffic.reset();
        // Shows only the end of a long log: of 10000 bytes, those from 4000 on.
        EXPECT_FALSE(r.timedOut) << "still running 5 s after SIGTERM:\n"
                                 << r.err.substr(r.err.size() > 6000 ? r.err.size() - 6000 : 0);
        EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n"
                                 << r.err.substr(r.err.size() > 6000 ? r.err.size() - 6000 : 0);
    }
}
