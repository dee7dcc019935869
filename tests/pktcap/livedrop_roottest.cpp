// Live capture: the drop-and-count rule of a full ring, and the upload task's wake-ups.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pktcap/PcapDevice.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "road_env.h"
#include "tests/support/Prerequisite.h"

using namespace roadtest;

namespace {

void SendUdp(const char* to_ip, uint16_t port, int count) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, to_ip, &to.sin_addr);
    const char payload[100] = {};
    for (int i = 0; i < count; ++i)
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

class LiveDropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            ORV_SKIP_MISSING() << "live capture needs root";
        if (!LoadPcap())
            ORV_SKIP_MISSING() << "libpcap is not installed";
        OpenLoggers(dir.Path());
        opened = true;
    }
    void TearDown() override {
        if (opened)
            CloseLoggers();
    }
    static MonIf Loopback() {
        MonIf lo;
        lo.id = lo.name = "lo";
        lo.type = 0;
        return lo;
    }

    TempDir dir;
    bool opened = false;
};

}  // namespace

TEST_F(LiveDropTest, AFullRingDropsAndCountsEveryFrameWithRunningTotals) {
    g_PerfData.Reset();
    PcapDevice dev(Loopback(), 0);
    // About twenty records fit; nobody drains the ring.
    ASSERT_TRUE(dev.Open("udp and dst host 127.0.0.77 and dst port 9999", 4096));
    std::thread capture([&] { dev.Capture(nullptr, nullptr); });

    constexpr int kSent = 200;
    SendUdp("127.0.0.77", 9999, kSent);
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
}

// A few frames, far fewer than the wake-up threshold's bytes and with no frame after
// them, reach the upload task at the end of the batch the kernel hands over, not only
// with the upload task's own round; and the wake-ups do not come per frame.
TEST_F(LiveDropTest, AFewFramesWakeTheUploadTaskAtTheEndOfTheirBatch) {
    auto* dev = new PcapDevice(Loopback(), 4 << 20);
    ASSERT_TRUE(dev->Open("udp and dst host 127.0.0.78 and dst port 9998", 1 << 20));
    WakeCountingTask upload;
    AgentPktcapTask capture(dev, true, nullptr, &upload);
    ASSERT_TRUE(capture.Init());
    std::thread run([&] { capture.Run(); });
    constexpr int kSent = 40;
    SendUdp("127.0.0.78", 9998, kSent);
    int stored = 0;
    orv_ring_buf buf{};
    for (int i = 0; i < 1000 && (stored < kSent || upload.wakes.load() == 0); ++i) {
        while (orv_ring_read_get(dev->Ring(), &buf) == 0) {
            ++stored;
            orv_ring_read_finish(dev->Ring());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(stored, kSent);
    EXPECT_GE(upload.wakes.load(), 1);
    EXPECT_LT(upload.wakes.load(), kSent / 2);
    capture.Stop();
    run.join();
}
