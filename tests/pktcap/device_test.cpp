#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "pktcap/PcapDevice.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap/spc_upload_task.h"
#include "road_env.h"

using namespace roadtest;

namespace {

class DeviceTest : public PcapTest {
  protected:
    std::string Log(const char* name) { return ReadText(dir.File(name)); }
};

struct Seen {
    _PktBuf header;
    std::string data;
    unsigned char after;
};

// Replays src with delay us after each frame under a capture task; the wake-ups it gave
// the upload task by the end of the replay.
int WakesOfReplay(const std::string& src, int delay) {
    WakeCountingTask upload;
    auto* dev = new PcapDevice(src.c_str(), delay);
    EXPECT_TRUE(dev->Open("", 1 << 20));
    AgentPktcapTask capture(dev, false, nullptr, &upload);
    EXPECT_TRUE(capture.Init());
    std::thread run([&] { capture.Run(); });
    for (int i = 0; i < 3000 && !capture.CaptureEnded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(capture.CaptureEnded());
    const int wakes = upload.wakes.load();
    capture.Stop();
    run.join();
    return wakes;
}

void Collect(_PktBuf* rec, void* user) {
    auto* seen = static_cast<std::vector<Seen>*>(user);
    seen->push_back(
        {*rec, std::string(reinterpret_cast<char*>(rec->data()), rec->len), rec->data()[rec->len]});
}

}  // namespace

TEST_F(DeviceTest, StoresEachFrameAsOneRecordWithItsHeader) {
    std::vector<Frame> frames(3);
    frames[0] = {1700000001, 11, TcpFrame(40000, 1521, 10, 1), 0};
    frames[1] = {0, 22, TcpFrame(40001, 3306, 0, 2), 0};  // zero time: stored after a warning
    frames[2] = {1700000003, 999999, TcpFrame(40002, 5432, 100, 3), 1500};  // cut capture
    const std::string src = dir.File("src.pcap");
    WritePcap(src, 1, frames);

    PcapDevice dev(src.c_str(), 0);
    EXPECT_EQ(dev.WaitHandle(), -1);
    ASSERT_TRUE(dev.Open("", 64 * 1024));
    EXPECT_EQ(dev.LinkType(), 1);
    EXPECT_EQ(dev.Interface().id, src);
    EXPECT_EQ(dev.Interface().name, src);
    std::vector<Seen> seen;
    dev.Capture(Collect, &seen);

    ASSERT_EQ(seen.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const _PktBuf& h = seen[i].header;
        EXPECT_EQ(h.id, i + 1) << "the ring's record number";
        EXPECT_EQ(static_cast<uint32_t>(h.tsSec), frames[i].sec);
        EXPECT_EQ(static_cast<uint32_t>(h.tsUsec), frames[i].usec);
        EXPECT_EQ(h.capLen, frames[i].data.size());
        EXPECT_EQ(h.len, frames[i].data.size());
        EXPECT_EQ(h.monIf, &dev.Interface());
        EXPECT_EQ(seen[i].data, frames[i].data);
        EXPECT_EQ(seen[i].after, 0);
        orv_ring_buf buf{};
        ASSERT_EQ(orv_ring_read_get(dev.Ring(), &buf), 0);
        EXPECT_EQ(buf.size, frames[i].data.size() + 33);
        orv_ring_read_finish(dev.Ring());
    }
    const PERF_VALUES perf = g_PerfData.Load();
    EXPECT_EQ(perf.capturedPackets, 3u);
    EXPECT_EQ(perf.capturedBytes,
              frames[0].data.size() + frames[1].data.size() + frames[2].data.size());
    EXPECT_EQ(perf.droppedPackets, 0u);
    EXPECT_NE(Log("main.log").find("packet time error, zero found"), std::string::npos);
    const std::string boot = Log("boot.log");
    EXPECT_NE(boot.find("pcap_open(" + src + ")"), std::string::npos);
    EXPECT_NE(boot.find("Succeed!"), std::string::npos);
    dev.Close();
    EXPECT_EQ(dev.Ring(), nullptr);
    EXPECT_EQ(dev.WaitHandle(), -1);
}

// Small frames are copied in overlapping pieces: every length around the pieces' sizes
// must come out byte for byte, with the record's header and terminator untouched.
TEST_F(DeviceTest, StoresFramesOfEveryLengthByteForByte) {
    std::vector<Frame> frames;
    for (uint32_t len : {1u, 2u, 7u, 8u, 9u})
        frames.push_back({1700000000, len, std::string(len, '\0'), 0});
    for (uint32_t len = 15; len <= 130; ++len)
        frames.push_back({1700000000, len, std::string(len, '\0'), 0});
    frames.push_back({1700000000, 1514, std::string(1514, '\0'), 0});
    for (Frame& f : frames)
        for (size_t i = 0; i < f.data.size(); ++i)
            f.data[i] = static_cast<char>(i * 31 + f.data.size() + 1);
    const std::string src = dir.File("lengths.pcap");
    WritePcap(src, 1, frames);

    PcapDevice dev(src.c_str(), 0);
    ASSERT_TRUE(dev.Open("", 1 << 20));
    std::vector<Seen> seen;
    dev.Capture(Collect, &seen);
    ASSERT_EQ(seen.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i].data.size());
        EXPECT_EQ(seen[i].header.len, frames[i].data.size());
        EXPECT_EQ(static_cast<uint32_t>(seen[i].header.tsUsec), frames[i].usec);
        EXPECT_EQ(seen[i].header.monIf, &dev.Interface());
        EXPECT_EQ(seen[i].data, frames[i].data);
        EXPECT_EQ(seen[i].after, 0);
    }
    dev.Close();
}

TEST_F(DeviceTest, FailuresToOpenAreLoggedAndRefused) {
    const std::string src = dir.File("ok.pcap");
    WritePcap(src, 1, {{1, 0, TcpFrame(1, 2, 0, 0), 0}});
    const struct {
        std::string source;
        const char* filter;
        uint64_t ring;
        std::string message;
    } cases[] = {
        {dir.File("missing.pcap"), "", 4096, "Failed: pcap_open(), error: "},
        {src, "tcp port", 4096, "Failed: pcap_compile filter: tcp port, error: "},
        {src, "", 8, "failed allocating ring packet buffer for " + src},
    };
    for (const auto& c : cases) {
        PcapDevice dev(c.source.c_str(), 0);
        EXPECT_FALSE(dev.Open(c.filter, c.ring)) << c.message;
        EXPECT_NE(Log("main.log").find(c.message), std::string::npos) << c.message;
    }
}

// A long replay delay must not hold up a stop.
TEST_F(DeviceTest, BreakEndsAReplayThatWaitsBetweenFrames) {
    const std::string src = dir.File("slow.pcap");
    WritePcap(src, 1, std::vector<Frame>(3, {1700000000, 0, TcpFrame(1, 2, 10, 0), 0}));
    PcapDevice dev(src.c_str(), 60 * 1000 * 1000);
    ASSERT_TRUE(dev.Open("", 64 * 1024));
    std::vector<Seen> seen;
    std::thread capture([&] { dev.Capture(Collect, &seen); });
    while (g_PerfData.capturedPackets.Get() == 0)
        std::this_thread::yield();
    dev.Break();
    capture.join();
    EXPECT_EQ(seen.size(), 1u);
}

// A replay waits for room in a full ring, but never for a record that no room could
// take: that frame is dropped and counted, and the replay goes on.
TEST_F(DeviceTest, ReplayDropsAFrameTooLargeForItsRing) {
    const std::string src = dir.File("big.pcap");
    WritePcap(src, 1,
              {{1700000000, 1, TcpFrame(40000, 1521, 50, 1), 0},
               {1700000000, 2, TcpFrame(40000, 1521, 3000, 2), 0},
               {1700000000, 3, TcpFrame(40000, 1521, 60, 3), 0}});
    PcapDevice dev(src.c_str(), 0);
    ASSERT_TRUE(dev.Open("", 4096));
    std::vector<Seen> seen;
    std::atomic<bool> done{false};
    std::thread capture([&] {
        dev.Capture(Collect, &seen);
        done = true;
    });
    for (int i = 0; i < 500 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dev.Break();  // only a replay stuck on the big frame is still running here
    capture.join();

    const PERF_VALUES perf = g_PerfData.Load();
    EXPECT_EQ(perf.capturedPackets, 3u);
    EXPECT_EQ(perf.droppedPackets, 1u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header.tsUsec, 1);
    EXPECT_EQ(seen[1].header.tsUsec, 3);
    EXPECT_NE(Log("main.log").find("buffer full, drop packet, 1 packet(s) dropped so far"),
              std::string::npos);
}

// The last frames of a file, too few for the wake-up rule, must not wait for the upload
// task's next round: the end of the replay wakes it.
TEST_F(DeviceTest, EndOfAReplayWakesTheUploadTask) {
    const std::string src = dir.File("short.pcap");
    WritePcap(src, 1, std::vector<Frame>(3, {1700000000, 0, TcpFrame(1, 2, 10, 0), 0}));
    EXPECT_EQ(WakesOfReplay(src, 0), 1);
}

// A replay at full speed looks at the clock every few dozen frames only; one that waits
// after each frame still wakes the upload task by time, however few its frames.
TEST_F(DeviceTest, PacedReplayWakesTheUploadTaskByTime) {
    const std::string src = dir.File("paced.pcap");
    WritePcap(src, 1, std::vector<Frame>(4, {1700000000, 0, TcpFrame(1, 2, 10, 0), 0}));
    // The third frame comes 600 ms or more after the start: a wake by time, and another
    // for the frame after it (by time, or at the end).
    EXPECT_GE(WakesOfReplay(src, 300 * 1000), 2);  // 300 ms after each frame
}

// Drops are logged at most once a second with the running total, and the total the
// capture ended with is logged when it ends: never one line per dropped frame.
TEST_F(DeviceTest, DropsAreLoggedWithRunningTotalsNotPerFrame) {
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < 300; ++i)  // each too large for the ring
        frames.push_back({1700000000, i, TcpFrame(40000, 1521, 3000, i), 0});
    const std::string src = dir.File("drops.pcap");
    WritePcap(src, 1, frames);
    PcapDevice dev(src.c_str(), 0);
    ASSERT_TRUE(dev.Open("", 4096));
    const auto t0 = std::chrono::steady_clock::now();
    dev.Capture(nullptr, nullptr);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(g_PerfData.Load().droppedPackets, 300u);
    const std::string log = Log("main.log");
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("buffer full, drop packet, ", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(2 + seconds)) << log.substr(0, 2000);
    EXPECT_NE(log.find("buffer full, drop packet, 300 packet(s) dropped so far"), std::string::npos)
        << "the final total";
    EXPECT_NE(log.find(" WARN "), std::string::npos) << "drops are worth a warning";
}
