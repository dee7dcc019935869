// Live capture keeps the drop-and-count rule of a full ring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pktcap/PcapDevice.h"
#include "pktcap/spc_misc_task.h"
#include "road_env.h"
#include "tests/support/Prerequisite.h"

using namespace roadtest;

TEST(LiveDropTest, AFullRingDropsAndCountsEveryFrameWithRunningTotals) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "live capture needs root";
    if (!LoadPcap())
        ORV_SKIP_MISSING() << "libpcap is not installed";
    TempDir dir;
    OpenLoggers(dir.Path());
    g_PerfData.Reset();
    MonIf lo;
    lo.id = lo.name = "lo";
    lo.type = 0;
    PcapDevice dev(lo);
    // About twenty records fit; nobody drains the ring.
    ASSERT_TRUE(dev.Open("udp and dst host 127.0.0.77 and dst port 9999", 4096));
    std::thread capture([&] { dev.Capture(nullptr, nullptr); });

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "127.0.0.77", &to.sin_addr);
    const char payload[100] = {};
    constexpr int kSent = 200;
    for (int i = 0; i < kSent; ++i)
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    for (int i = 0; i < 1000 && g_PerfData.capturedPackets.Get() < kSent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dev.Break();
    capture.join();

    uint64_t stored = 0;
    orv_ring_buf buf{};
    while (orv_ring_read_get(dev.Ring(), &buf) == 0) {
        ++stored;
        orv_ring_read_finish(dev.Ring());
    }
    const PERF_VALUES perf = g_PerfData.Load();
    EXPECT_EQ(perf.capturedPackets, static_cast<uint64_t>(kSent));
    EXPECT_GT(perf.droppedPackets, 0u);
    EXPECT_EQ(perf.droppedPackets + stored, perf.capturedPackets);
    const std::string log = ReadText(dir.File("main.log"));
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("buffer full, drop packet, ", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_LT(lines, perf.droppedPackets) << "running totals, not a line per frame";
    for (uint64_t n : {uint64_t{1}, perf.droppedPackets})
        EXPECT_NE(log.find("buffer full, drop packet, " + std::to_string(n) +
                           " packet(s) dropped so far"),
                  std::string::npos)
            << n;
    dev.Close();
    CloseLoggers();
}
