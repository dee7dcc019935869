// The whole road: capture file -> PcapDevice -> ring -> upload task -> node client ->
// orv-engine-sink, compared frame by frame with what libpcap reads from the source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent_event.pb.h"
#include "pktcap/PcapDevice.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap/spc_upload_task.h"
#include "road_env.h"
#include "tests/support/Prerequisite.h"
#include "utilif/NodeClient.h"
#include "utilif/TaskManager.h"

using namespace roadtest;
using halden_orvane::NodeClient;

namespace {

// Database-like traffic: mostly small frames on the four ports, some full-size, one of
// 65535 bytes (the upload's heap path) and one stamped at 0 s.
std::vector<Frame> SampleFrames() {
    const uint16_t ports[] = {1521, 3306, 5432, 1433};
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < 400; ++i) {
        Frame f;
        f.sec = 1700000000 + i / 10;
        f.usec = (i * 123457) % 1000000;
        const size_t payload = i % 17 == 0 ? 1460 : (i * 37) % 300;
        f.data = TcpFrame(static_cast<uint16_t>(40000 + i % 5), ports[i % 4], payload, i);
        frames.push_back(std::move(f));
    }
    frames[100].sec = 0;
    frames[100].usec = 5;
    frames[200].data = TcpFrame(50000, 1521, 65535 - 54, 99);
    return frames;
}

// Frames of every length from 1 to 140 bytes, twice: the small ones are copied in
// pieces whose sizes these lengths straddle.
std::vector<Frame> ShortFrames() {
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < 280; ++i) {
        Frame f;
        f.sec = 1700000000;
        f.usec = i;
        for (uint32_t k = 0; k < i % 140 + 1; ++k)
            f.data.push_back(static_cast<char>(k * 31 + i));
        frames.push_back(std::move(f));
    }
    return frames;
}

struct RoadRun {
    std::string json;
    int linkType = -1;
    std::vector<Frame> received;
    PERF_VALUES perf;
};

void WakeUpload(_PktBuf*, void* task) {
    static_cast<AgentPktupdTask*>(task)->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
}

void NoWake(_PktBuf*, void*) {}

// Runs source through the road into a sink that exits after expect frames. With
// stopAtOnce the upload task is never woken and the manager stops as soon as the file
// is in the ring: what the rings hold at a stop must still reach the engine.
RoadRun RunRoad(const TempDir& dir, const std::string& source, const char* filter,
                uint64_t ringSize, size_t expect, bool stopAtOnce = false) {
    RoadRun run;
    // No --count: a sink that quits at its count would not acknowledge the last frames,
    // and the agent counts a frame as sent only once the engine has acknowledged it.
    (void)expect;
    Sink sink(dir, "127.0.0.1:0", {"--pcap-out", dir.File("out.pcap")});
    EXPECT_GT(sink.Port(), 0) << sink.Stderr();
    if (sink.Port() == 0)
        return run;
    const Peer peer = EngineAt("127.0.0.1", sink.Port(), 1, "road-ssid");
    g_PerfData.Reset();
    {
        FixedRings rings;
        halden_orvane::TaskManager mgr;
        auto* upload = new AgentPktupdTask(&mgr, &rings, peer.local, peer.engine);
        PcapDevice device(source.c_str(), 0);
        EXPECT_TRUE(device.Open(filter, ringSize));
        rings.devices = {&device};
        EXPECT_TRUE(mgr.Start());
        if (stopAtOnce) {
            // Let the upload task go idle into its long wait first.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            device.Capture(NoWake, upload);
            EXPECT_EQ(g_PerfData.processedPackets.Get(), 0u) << "nothing left for the stop";
        } else {
            device.Capture(WakeUpload, upload);
            auto pending = [] {
                return g_PerfData.processedPackets.Get() <
                       g_PerfData.capturedPackets.Get() - g_PerfData.droppedPackets.Get();
            };
            for (int i = 0; i < 1000 && pending(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mgr.Stop(5);
        device.Close();
    }
    run.perf = g_PerfData.Load();
    sink.Signal(SIGTERM);
    run.json = sink.Finish(10000);
    EXPECT_TRUE(ReadPcap(dir.File("out.pcap"), run.linkType, run.received)) << sink.Stderr();
    return run;
}

class RoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!LoadPcap())
            ORV_SKIP_MISSING() << "libpcap is not installed";
        OpenLoggers(dir.Path());
    }
    void TearDown() override { CloseLoggers(); }
    TempDir dir;
};

}  // namespace

TEST_F(RoadTest, EveryFrameArrivesByteForByteInOrder) {
    const struct {
        const char* name;
        const char* filter;  // "": no filter
        bool viaStdin;
        uint64_t ring;
        int linkType;
        bool stopAtOnce = false;
        bool shortFrames = false;
    } cases[] = {
        {"file", "", false, 1 << 20, 1},
        {"filtered", "tcp port 1521 or tcp port 5432", false, 1 << 20, 1},
        {"stdin", "", true, 1 << 20, 113},
        // A ring far smaller than the file: the replay waits for room, nothing is lost.
        {"small ring", "", false, 160 * 1024, 1},
        // Stopped with the whole file still in the ring: the stop drains it.
        {"stop with a full ring", "", false, 1 << 20, 1, true},
        {"every short length", "", false, 1 << 20, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Frame> frames = c.shortFrames ? ShortFrames() : SampleFrames();
        const std::string src = dir.File("src-" + std::to_string(c.linkType) + ".pcap");
        WritePcap(src, c.linkType, frames);
        const std::vector<Frame> expect = *c.filter ? FilterWithLibpcap(src, c.filter) : frames;
        ASSERT_FALSE(expect.empty());
        ASSERT_LT(expect.size(), frames.size() + (*c.filter ? 0 : 1));

        int savedStdin = -1;
        if (c.viaStdin) {
            savedStdin = dup(0);
            FILE* f = fopen(src.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            dup2(fileno(f), 0);
            fclose(f);
        }
        const RoadRun run =
            RunRoad(dir, c.viaStdin ? "-" : src, c.filter, c.ring, expect.size(), c.stopAtOnce);
        if (savedStdin >= 0) {
            dup2(savedStdin, 0);
            close(savedStdin);
        }
        EXPECT_EQ(Sink::Field(run.json, "frames"), static_cast<long long>(expect.size()))
            << run.json;
        EXPECT_EQ(Sink::Field(run.json, "bad"), 0) << run.json;
        EXPECT_EQ(run.linkType, c.linkType);
        ASSERT_EQ(run.received.size(), expect.size());
        for (size_t i = 0; i < expect.size(); ++i)
            ASSERT_TRUE(run.received[i] == expect[i]) << "frame " << i << " differs";
        EXPECT_EQ(run.perf.droppedPackets, 0u);
        EXPECT_EQ(run.perf.capturedPackets, expect.size());
        EXPECT_EQ(run.perf.eventsSent, expect.size());
    }
    EXPECT_NE(ReadText(dir.File("main.log")).find("packet time error, zero found"),
              std::string::npos);
}

// The engine goes away mid-stream and comes back: the client reconnects and delivers
// what it held meanwhile, so that nothing handed to it is lost.
TEST_F(RoadTest, ClientReconnectsAfterTheEngineRestartsAndDeliversWhatItHeld) {
    EventPacketFrameV1 msg;
    msg.set_pktid(1);
    msg.set_pkttime(1700000000);
    msg.set_pktusec(1);
    msg.set_linktype(1);
    msg.set_pktdata(TcpFrame(40000, 3306, 200, 1));
    const std::string payload = msg.SerializeAsString();

    auto first = std::make_unique<Sink>(dir, "127.0.0.2:0", std::vector<std::string>{});
    const int port = first->Port();
    ASSERT_GT(port, 0) << first->Stderr();
    NodeClient client;
    client.SetOption(halden_orvane::NODE_OPT_HOST, "127.0.0.2");
    client.SetOption(halden_orvane::NODE_OPT_DATA_PORT, port);
    client.SetOption(halden_orvane::NODE_OPT_SSID, "road-ssid");
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i)
            client.Send(128, payload.data(), payload.size());
        client.Flush();
    };
    auto delivered = [&] { return client.GetStats().delivered; };
    send(2000);
    for (int i = 0; i < 500 && delivered() < 2000; ++i) {
        client.Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(delivered(), 2000u);
    EXPECT_NE(first->Stderr().find("agent road-ssid connected"), std::string::npos);

    first->Signal(SIGKILL);
    Sink second(dir, "127.0.0.2:" + std::to_string(port), {});
    ASSERT_EQ(second.Port(), port) << second.Stderr();
    const uint64_t before = delivered();
    for (int i = 0; i < 1500 && (client.GetStats().connects < 2 || delivered() <= before); ++i) {
        send(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    send(1000);
    client.Close();
    const NodeClient::Stats s = client.GetStats();
    EXPECT_EQ(s.connects, 2u);
    EXPECT_EQ(s.dropped, 0u) << "messages sent while the engine was away are held";
    EXPECT_EQ(s.delivered, s.queued);
    second.Signal(SIGTERM);
    const std::string json = second.Finish();
    EXPECT_EQ(Sink::Field(json, "frames"), static_cast<long long>(s.delivered - before)) << json;
    EXPECT_EQ(Sink::Field(json, "bad"), 0);
}

// An engine that takes nothing at a stop: the drain gives up at its time limit and what
// it could not hand over is counted, so that every captured frame is accounted for.
TEST_F(RoadTest, StopAgainstAStalledEngineCountsWhatItGivesUp) {
    // Accepts connections into its backlog and never reads: only the kernel's buffers
    // and the client's batch buffer take frames.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &addr.sin_addr);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const Peer peer = EngineAt("127.0.0.3", ntohs(addr.sin_port), 1, "road-ssid");

    // 30 MB of frames: far more than the socket buffers and the client hold together.
    std::vector<Frame> frames(20000);
    for (uint32_t i = 0; i < frames.size(); ++i)
        frames[i] = {1700000000 + i / 1000, i % 1000, TcpFrame(40000, 1521, 1446, i), 0};
    const std::string src = dir.File("stalled.pcap");
    WritePcap(src, 1, frames);

    g_PerfData.Reset();
    {
        FixedRings rings;
        halden_orvane::TaskManager mgr;
        auto* upload = new AgentPktupdTask(&mgr, &rings, peer.local, peer.engine);
        // A replay waits for the engine, within 4 MiB of memory.
        upload->delivery.wait = true;
        upload->delivery.memoryBytes = 4 << 20;
        PcapDevice device(src.c_str(), 0);
        ASSERT_TRUE(device.Open("", 32u << 20));
        rings.devices = {&device};
        ASSERT_TRUE(mgr.Start());
        device.Capture(NoWake, upload);
        mgr.Stop(5);
        device.Close();
    }
    close(listener);
    const PERF_VALUES perf = g_PerfData.Load();
    EXPECT_EQ(perf.capturedPackets, frames.size());
    EXPECT_EQ(perf.droppedPackets, 0u);
    EXPECT_EQ(perf.processedPackets, frames.size()) << "the rings are empty after the stop";
    EXPECT_EQ(perf.eventsSubmitted, frames.size());
    EXPECT_GT(perf.eventsDropped, 0u) << "the drain ran out of time";
    EXPECT_EQ(perf.eventsSent, 0u) << "an engine that reads nothing has acknowledged nothing";
    EXPECT_EQ(perf.eventsDropped, perf.eventsSubmitted) << "every frame not delivered is dropped";
    const std::string log = ReadText(dir.File("main.log"));
    EXPECT_NE(log.find(" packet(s) still in the rings dropped"), std::string::npos)
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

namespace {

// A listener that takes connections into its backlog and never reads them.
class StalledEngine {
  public:
    explicit StalledEngine(const char* ip) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0)
            return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~StalledEngine() { close(fd_); }
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

// Capture tasks still storing frames, an engine that takes nothing: stopping the capture
// modules ends within the promised second (checked with a wide margin) however many
// devices run, and every frame is counted either as delivered or as dropped.
TEST_F(RoadTest, StopEndsPromptlyAgainstAStalledEngineForAnyNumberOfDevices) {
    StalledEngine engine("127.0.0.3");
    ASSERT_GT(engine.Port(), 0);
    const Peer peer = EngineAt("127.0.0.3", engine.Port(), 1, "road-ssid");
    std::vector<Frame> frames(4000);
    for (uint32_t i = 0; i < frames.size(); ++i)
        frames[i] = {1700000000 + i / 1000, i % 1000, TcpFrame(40000, 1521, 1446, i), 0};
    const std::string src = dir.File("flowing.pcap");
    WritePcap(src, 1, frames);

    for (int devices : {1, 4, 8}) {
        SCOPED_TRACE(std::to_string(devices) + " device(s)");
        g_PerfData.Reset();
        auto* mgr = new halden_orvane::TaskManager();
        auto* capture = new AgentPktcap();
        auto* upload = new AgentPktupdTask(mgr, capture, peer.local, peer.engine);
        for (int i = 0; i < devices; ++i) {
            // A replay waits for room in its ring: frames keep coming while the engine
            // takes none. Small rings keep the discard at the stop short.
            auto* device = new PcapDevice(src.c_str(), 0);
            ASSERT_TRUE(device->Open("", 1u << 20));
            capture->CreateTask(device, false, mgr, upload);
        }
        ASSERT_TRUE(mgr->Start());
        // Until the client's buffer is full and sends wait on the engine.
        for (int i = 0; i < 2000 && g_PerfData.eventsSubmitted.Get() < 3500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = std::chrono::steady_clock::now();
        mgr->Stop(5);
        const auto took = std::chrono::steady_clock::now() - t0;
        delete mgr;
        delete capture;
        EXPECT_LT(took, std::chrono::seconds(3))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        const PERF_VALUES perf = g_PerfData.Load();
        EXPECT_GT(perf.eventsSubmitted, 0u);
        EXPECT_EQ(perf.eventsSent, 0u);
        EXPECT_EQ(perf.processedPackets, perf.capturedPackets - perf.droppedPackets)
            << "the stop leaves nothing in the rings";
        EXPECT_EQ(perf.eventsDropped, perf.eventsSubmitted)
            << "submitted and not delivered is dropped";
    }
}
