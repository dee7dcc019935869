// The upload task's round: sweep the rings until they stay idle, flush, wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agent_event.pb.h"
#include "pktcap/PcapDevice.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_upload_task.h"
#include "road_env.h"
#include "tests/support/Prerequisite.h"
#include "utilif/TaskManager.h"

using namespace roadtest;

namespace {

// A replayed-file device whose ring holds the given number of frames before the upload
// task starts.
class FilledDevice : public CaptureDevice {
  public:
    explicit FilledDevice(int frames) {
        EXPECT_TRUE(AllocBuffer(1 << 16));
        for (int i = 0; i < frames; ++i) {
            auto* r = static_cast<_PktBuf*>(orv_ring_write_alloc(ring, sizeof(_PktBuf) + 61, 8));
            EXPECT_NE(r, nullptr);
            if (!r)
                return;
            r->tsSec = 1700000000;
            r->tsUsec = i;
            r->capLen = r->len = 60;
            r->monIf = &monIf;
            std::memset(r->data(), 0, 61);
            orv_ring_write_finish(ring);
        }
    }
    ~FilledDevice() override { Close(); }

  protected:
    bool InternalOpen(const char*) override { return true; }
    void InternalCapture() override {}
    void InternalBreak() override {}
    void InternalClose() override {}
};

// The sweep count once it has reached atLeast (or 5 s passed) and then stayed put a while.
int SettledSweeps(const AgentPktupdTask& task, int atLeast) {
    for (int i = 0; i < 500 && task.Sweeps() < static_cast<uint64_t>(atLeast); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return static_cast<int>(task.Sweeps());
}

}  // namespace

TEST(UploadTaskTest, SweepsUntilIdleAndWakesAtLeastEveryThreeSeconds) {
    TempDir dir;
    OpenLoggers(dir.Path());
    // Never connected: nothing is sent, every frame is refused and still moves.
    const Peer peer = EngineAt("127.0.0.1", 9, 1, "upload-ssid");
    {
        FilledDevice device(3 * AgentPktupdTask::kSweepRecords);
        FixedRings rings;
        rings.devices = {&device};
        halden_orvane::TaskManager mgr;
        auto* task = new AgentPktupdTask(&mgr, &rings, peer.local, peer.engine);
        ASSERT_TRUE(mgr.Start());
        // Three sweeps that moved records (a sweep's most each), then 30 after the last
        // of them.
        EXPECT_EQ(SettledSweeps(*task, 33), 33);
        // Nobody wakes it: the wait ends by itself and an idle round sweeps 31 times.
        EXPECT_EQ(SettledSweeps(*task, 64), 64);
        // Codes other than a wake-up leave it waiting; a capture task's wake-up (4096)
        // starts the next round at once.
        task->OnEvent(1, 0, 0);
        EXPECT_EQ(SettledSweeps(*task, 64), 64);
        task->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
        EXPECT_EQ(SettledSweeps(*task, 95), 95);
        mgr.Stop(5);
    }
    CloseLoggers();
}

// The hand-made head and the frame's bytes are exactly the message the protobuf runtime
// serializes, for numbers at the edges of their varint sizes and signs. One encoder goes
// through all cases, as the upload task's does through its frames: what it keeps from
// the frame before (seconds, link type) never leaks into the next.
TEST(UploadTaskTest, FrameHeadPlusBytesIsTheSerializedMessage) {
    struct Case {
        uint32_t id;
        int32_t sec, usec;
        int linkType;
        size_t bytes;
    };
    std::vector<Case> cases = {
        {0, 0, 0, 0, 0},
        {1, 1700000000, 999999, 1, 60},
        {127, -1, -999999, 113, 127},
        {128, INT32_MIN, INT32_MAX, 276, 128},
        {UINT32_MAX, INT32_MAX, 0, -1, 16383},
        {300, 1, 1, 1, 16384},
        {16384, 2, 3, 228, 65535},
    };
    // Every field on both sides of each varint length, the others held.
    const uint32_t edges[] = {0,         1,          127,       128,       16383,
                              16384,     2097151,    2097152,   268435455, 268435456,
                              INT32_MAX, 0x80000000, UINT32_MAX};
    for (uint32_t e : edges) {
        const auto time = static_cast<int32_t>(e);
        cases.push_back({e, 1700000000, 5, 1, 60});
        cases.push_back({7, time, 5, 1, 60});
        cases.push_back({7, time, 5, 1, 60});  // the same seconds again
        cases.push_back({7, 1700000000, time, 1, 60});
        cases.push_back({7, 1700000000, 5, static_cast<int>(e), 60});
        if (e <= 2097152)
            cases.push_back({7, 1700000000, 5, 1, e});
    }
    AgentPktupdTask::FrameHead encoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.sec << " " << c.usec << " "
                                        << c.linkType << " " << c.bytes);
        std::vector<unsigned char> rec(sizeof(_PktBuf) + c.bytes + 1);
        auto* r = reinterpret_cast<_PktBuf*>(rec.data());
        r->id = c.id;
        r->tsSec = c.sec;
        r->tsUsec = c.usec;
        r->capLen = r->len = static_cast<uint32_t>(c.bytes);
        for (size_t i = 0; i < c.bytes; ++i)
            r->data()[i] = static_cast<unsigned char>(i * 7 + c.id);
        unsigned char head[AgentPktupdTask::kFrameHeadRoom];
        const size_t n = encoder.Encode(r, c.linkType, static_cast<uint32_t>(c.bytes), head);
        ASSERT_LE(n, AgentPktupdTask::kMaxFrameHead);
        const std::string got = std::string(reinterpret_cast<char*>(head), n) +
                                std::string(reinterpret_cast<char*>(r->data()), c.bytes);

        EventPacketFrameV1 msg;
        msg.set_pktid(c.id);
        msg.set_pkttime(static_cast<uint64_t>(static_cast<int64_t>(c.sec)));
        msg.set_pktusec(static_cast<uint64_t>(static_cast<int64_t>(c.usec)));
        msg.set_linktype(static_cast<uint32_t>(c.linkType));
        msg.set_pktdata(r->data(), c.bytes);
        // The head's bytes first, short enough to read when they differ.
        const std::string want = msg.SerializeAsString();
        const auto hex = [](const std::string& s) {
            std::string out;
            char b[4];
            for (size_t i = 0; i < std::min<size_t>(s.size(), 48); ++i) {
                snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(s[i]));
                out += b;
            }
            return out;
        };
        ASSERT_EQ(hex(got), hex(want));
        ASSERT_TRUE(got == want);
        EventPacketFrameV1 back;
        EXPECT_TRUE(back.ParseFromString(got));
        EXPECT_TRUE(back.IsInitialized());
    }
}

// A client that refuses every frame (no engine listens): the refused frames are counted
// as dropped, never as sent, and the statistics line says so.
TEST(UploadTaskTest, FramesTheClientRefusesAreCountedAsDropped) {
    if (!LoadPcap())
        ORV_SKIP_MISSING() << "libpcap is not installed";
    TempDir dir;
    OpenLoggers(dir.Path());
    std::vector<Frame> frames(50);
    for (uint32_t i = 0; i < frames.size(); ++i)
        frames[i] = {1700000000, i, TcpFrame(40000, 3306, 100, i), 0};
    const std::string src = dir.File("refused.pcap");
    WritePcap(src, 1, frames);
    const Peer peer = EngineAt("127.0.0.1", 9, 1, "upload-ssid");  // nobody listens
    g_PerfData.Reset();
    {
        FixedRings rings;
        halden_orvane::TaskManager mgr;
        auto* upload = new AgentPktupdTask(&mgr, &rings, peer.local, peer.engine);
        PcapDevice device(src.c_str(), 0);
        ASSERT_TRUE(device.Open("", 1 << 20));
        rings.devices = {&device};
        ASSERT_TRUE(mgr.Start());
        device.Capture(
            [](_PktBuf*, void* t) {
                static_cast<AgentPktupdTask*>(t)->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
            },
            upload);
        for (int i = 0; i < 1000 && g_PerfData.eventsSubmitted.Get() < frames.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mgr.Stop(5);
        device.Close();
    }
    PerfCounter pc;
    pc.current = g_PerfData.Load();
    EXPECT_EQ(pc.current.eventsSubmitted, frames.size());
    EXPECT_EQ(pc.current.eventsSent, 0u);
    EXPECT_EQ(pc.current.eventsDropped, frames.size());
    const std::string line = FormatPerf(pc);
    EXPECT_NE(line.find("50 submitted, speed: 0/s, 0 sent, speed: 0/s, %100.0 dropped"),
              std::string::npos)
        << line;
    CloseLoggers();
}
