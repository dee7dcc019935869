#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AgentSettings.h"
#include "pktcap/spc_misc_task.h"
#include "road_env.h"
#include "utilif/TaskManager.h"

using namespace roadtest;

TEST(StatisticsTest, FormatsTheLineWithRatesOverShortIntervals) {
    const std::string zeroLine =
        "performance statistics [0s]:\n"
        "[Packet   ]: 0.00 B captured, speed: 0.00 B/s, 0.00 B processed, speed: 0.00 B/s, "
        "%0.0 dropped, 0 dropped by libpcap\n"
        "             0 captured, speed: 0/s, 0 processed, speed: 0/s\n"
        "[Event    ]: 0 submitted, speed: 0/s, 0 sent, speed: 0/s, %0.0 dropped\n"
        "[Total    ]: 0 captured = 0 sent + 0 dropped by agent + 0 in flight, 0 dropped by "
        "kernel, 0 spooled";
    EXPECT_EQ(FormatPerf(PerfCounter{}), zeroLine);

    PerfCounter pc;
    pc.previous.capturedPackets = 100;
    pc.previous.capturedBytes = 1024;
    pc.current.capturedPackets = 300;
    pc.current.processedPackets = 150;
    pc.current.droppedPackets = 30;
    pc.current.capturedBytes = 1024 + 3 * 1024 * 1024;
    pc.current.processedBytes = 512;
    pc.current.eventsSubmitted = 150;
    pc.current.eventsSent = 149;
    pc.current.eventsDropped = 1;
    pc.current.kernelDropped = 7;
    pc.current.eventsSpooled = 100;
    // Half a second: every rate is twice the growth, nothing divides by zero.
    pc.t0 = 1000;
    pc.t1 = 1500;
    EXPECT_EQ(FormatPerf(pc),
              "performance statistics [2s]:\n"
              "[Packet   ]: 3.00 MB captured, speed: 6.00 MB/s, 512.00 B processed, speed: "
              "1.00 KB/s, %10.0 dropped, 7 dropped by libpcap\n"
              "             300 captured, speed: 400/s, 150 processed, speed: 300/s\n"
              "[Event    ]: 150 submitted, speed: 300/s, 149 sent, speed: 298/s, %0.7 dropped\n"
              "[Total    ]: 300 captured = 149 sent + 31 dropped by agent + 120 in flight, 7 "
              "dropped by kernel, 100 spooled");
    // No time passed (or the clock went back): rates are 0.
    pc.t0 = pc.t1 = 1500;
    EXPECT_NE(FormatPerf(pc).find("speed: 0.00 B/s, 512.00 B processed, speed: 0.00 B/s"),
              std::string::npos);
}

// The task logs a line every g_PerfUpdateSpeed ticks of the scheduler with the counters.
TEST(StatisticsTest, MiscTaskLogsTheCountersOnTheSchedulerTick) {
    TempDir dir;
    OpenLoggers(dir.Path());
    g_PerfData.Reset();
    g_PerfData.capturedPackets.Add(7);
    g_PerfData.eventsSubmitted.Add(5);
    const int savedSpeed = g_PerfUpdateSpeed;
    g_PerfUpdateSpeed = 1;
    {
        halden_orvane::TaskManager mgr;
        new AgentMiscTask(&mgr);
        ASSERT_TRUE(mgr.Start());
        auto lines = [&] {
            const std::string log = ReadText(dir.File("main.log"));
            size_t n = 0;
            for (size_t at = 0;
                 (at = log.find("performance statistics [", at)) != std::string::npos; ++at)
                ++n;
            return n;
        };
        for (int i = 0; i < 1000 && lines() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mgr.Stop(5);
        EXPECT_GE(lines(), 2u);
    }
    const std::string log = ReadText(dir.File("main.log"));
    EXPECT_NE(log.find("             7 captured, speed: "), std::string::npos) << log;
    EXPECT_NE(log.find("[Event    ]: 5 submitted"), std::string::npos) << log;
    g_PerfUpdateSpeed = savedSpeed;
    CloseLoggers();
}
