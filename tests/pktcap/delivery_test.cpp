// Acknowledged delivery of the node client into orv-engine-sink: what was not
// acknowledged is sent again after the engine is killed, an engine of hello version 1
// is still served, the disk spool keeps what waits within its bound and hands it to
// the next run, and every message is accounted for.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "road_env.h"
#include "utilif/NodeClient.h"

using namespace roadtest;
using namespace halden_orvane;

namespace {

constexpr const char* kHost = "127.0.0.6";

class DeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override { OpenLoggers(dir.Path()); }
    void TearDown() override { CloseLoggers(); }

    void Configure(NodeClient& c, int port) {
        c.SetOption(NODE_OPT_HOST, kHost);
        c.SetOption(NODE_OPT_DATA_PORT, port);
        c.SetOption(NODE_OPT_SSID, "delivery");
        c.SetOption(NODE_OPT_PROBE_INTERVAL, 100);
    }
    // Frames id, id+1, ... as the upload task would send them: one by one, or batched
    // in rooms of 16 KiB (one by one where the client opens none).
    static void SendFrames(NodeClient& c, uint32_t from, uint32_t count, size_t size = 100,
                           bool batched = false) {
        for (uint32_t id = from; id < from + count; ++id) {
            const std::string p = FramePayload(id, std::string(size, static_cast<char>(id)));
            unsigned char* room = batched ? c.BatchRoom(p.size()) : nullptr;
            if (batched && !room && c.OpenBatch(128, 16u << 10))
                room = c.BatchRoom(p.size());
            if (room) {
                memcpy(room, p.data(), p.size());
                c.BatchAdd(p.size());
            } else {
                c.Send(128, p.data(), p.size());
            }
        }
        c.Flush();
    }
    // Flushes until nothing is held or 30 s pass.
    static bool DrainInto(NodeClient& c) {
        for (int i = 0; i < 3000 && c.GetStats().spooled > 0; ++i) {
            c.Flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return c.GetStats().spooled == 0;
    }
    std::vector<uint32_t> StoredIds(const std::string& pcap) {
        int linkType = 0;
        std::vector<Frame> frames;
        EXPECT_TRUE(ReadPcap(pcap, linkType, frames));
        std::vector<uint32_t> ids;
        for (const Frame& f : frames)
            ids.push_back(f.sec - 1700000000);
        return ids;
    }
    // A free port of kHost: a sink's, which is killed.
    int FreePort() {
        Sink s(dir, std::string(kHost) + ":0", {});
        const int port = s.Port();
        s.Signal(SIGKILL);
        return port;
    }
    std::string Log() { return ReadText(dir.File("main.log")); }

    TempDir dir;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t count) {
    std::vector<uint32_t> v(count);
    for (uint32_t i = 0; i < count; ++i)
        v[i] = from + i;
    return v;
}

}  // namespace

// The sink is killed four times while frames stream, every other run of them batched:
// every frame is stored exactly once and in order; what the sink held without having
// acknowledged it is not even sent again.
TEST_F(DeliveryTest, EngineKilledMidStreamLosesNothingAndStoresNothingTwice) {
    const std::vector<std::string> args = {"--pcap-out", dir.File("out.pcap"), "--state",
                                           dir.File("state")};
    auto sink = std::make_unique<Sink>(dir, std::string(kHost) + ":0", args);
    const int port = sink->Port();
    ASSERT_GT(port, 0) << sink->Stderr();
    NodeClient client;
    Configure(client, port);
    constexpr uint32_t kBatch = 500, kFrames = 30000;
    for (uint32_t id = 0; id < kFrames; id += kBatch) {
        SendFrames(client, id, kBatch, 100, id / kBatch % 2 == 1);
        if (id % 7000 == 6500 && id + kBatch < kFrames) {
            // Killed with frames written but not yet acknowledged; more come meanwhile.
            sink->Signal(SIGKILL);
            id += kBatch;
            SendFrames(client, id, kBatch, 100, true);
            sink =
                std::make_unique<Sink>(dir, std::string(kHost) + ":" + std::to_string(port), args);
            ASSERT_EQ(sink->Port(), port) << sink->Stderr();
            const uint64_t connects = client.GetStats().connects;
            for (int i = 0; i < 1000 && client.GetStats().connects == connects; ++i) {
                client.Flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ASSERT_TRUE(DrainInto(client));
    client.Close();
    const NodeClient::Stats s = client.GetStats();
    EXPECT_EQ(s.queued, kFrames);
    EXPECT_EQ(s.delivered, s.queued);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_GE(s.connects, 5u);
    // Which of the two a kill causes depends on when the sink dies.
    RecordProperty("resent", std::to_string(s.resent));
    RecordProperty("already_held", std::to_string(s.alreadyHeld));
    sink->Signal(SIGTERM);
    const std::string json = sink->Finish();
    EXPECT_EQ(Sink::Field(json, "total_frames"), kFrames) << json;
    EXPECT_EQ(Sink::Field(json, "total_dup"), 0) << "nothing the sink held is sent again";
    EXPECT_EQ(StoredIds(dir.File("out.pcap")), Range(0, kFrames));
}

// An engine that refuses hello version 2 is served with version 1.
TEST_F(DeliveryTest, EngineOfHelloVersionOneIsStillServed) {
    Sink sink(dir, std::string(kHost) + ":0",
              {"--pcap-out", dir.File("out.pcap"), "--hello-version", "1"});
    ASSERT_GT(sink.Port(), 0) << sink.Stderr();
    NodeClient client;
    Configure(client, sink.Port());
    SendFrames(client, 0, 2000);
    ASSERT_TRUE(DrainInto(client));
    client.Close();
    EXPECT_EQ(client.GetStats().delivered, 2000u);
    sink.Signal(SIGTERM);
    const std::string json = sink.Finish();
    EXPECT_EQ(Sink::Field(json, "frames"), 2000) << json;
    EXPECT_NE(sink.Stderr().find("connected (version 1)"), std::string::npos) << sink.Stderr();
    EXPECT_EQ(StoredIds(dir.File("out.pcap")), Range(0, 2000));
}

// While the engine is away frames go to the disk spool; once it is full the newest are
// dropped, counted and logged with the totals; the oldest arrive, in order, when the
// engine is back.
TEST_F(DeliveryTest, FullSpoolDropsTheNewestAndCountsThemExactly) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    NodeClient client;
    Configure(client, port);
    client.SetOption(NODE_OPT_SPOOL_DIR, dir.File("spool").c_str());
    client.SetOption(NODE_OPT_SPOOL_SIZE, 1);
    client.SetOption(NODE_OPT_MEMORY_SIZE, 256 << 10);
    constexpr uint32_t kFrames = 12000;  // about 2.1 MB with the disk records
    for (uint32_t id = 0; id < kFrames; id += 1000)
        SendFrames(client, id, 1000, 150);
    NodeClient::Stats s = client.GetStats();
    EXPECT_GT(s.dropped, 0u);
    EXPECT_GT(s.spooledDisk, 0u);
    EXPECT_EQ(s.spooled + s.dropped, s.queued);

    Sink sink(dir, std::string(kHost) + ":" + std::to_string(port),
              {"--pcap-out", dir.File("out.pcap")});
    ASSERT_EQ(sink.Port(), port) << sink.Stderr();
    ASSERT_TRUE(DrainInto(client));
    client.Close();
    s = client.GetStats();
    EXPECT_EQ(s.delivered + s.dropped, s.queued);
    sink.Signal(SIGTERM);
    const std::string json = sink.Finish();
    EXPECT_EQ(Sink::Field(json, "frames"), static_cast<long long>(s.delivered)) << json;
    EXPECT_EQ(StoredIds(dir.File("out.pcap")), Range(0, static_cast<uint32_t>(s.delivered)))
        << "the oldest are kept, the newest dropped";
    // The last report names the total.
    const std::string log = Log();
    std::string last;
    const std::regex total(R"((\d+) dropped in total)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), total);
         it != std::sregex_iterator(); ++it)
        last = (*it)[1];
    EXPECT_EQ(last, std::to_string(s.dropped))
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// A client closed while the engine is away leaves what it held in the spool; the next
// run on the same spool delivers it, before its own frames.
TEST_F(DeliveryTest, NextRunDeliversWhatTheLastOneSpooled) {
    const int port = FreePort();
    const std::string spool = dir.File("spool");
    {
        NodeClient first;
        Configure(first, port);
        first.SetOption(NODE_OPT_SPOOL_DIR, spool.c_str());
        first.SetOption(NODE_OPT_SPOOL_SIZE, 64);
        SendFrames(first, 0, 3000);
        first.Close();
        const NodeClient::Stats s = first.GetStats();
        EXPECT_EQ(s.dropped, 0u);
        EXPECT_EQ(s.spooled, 3000u);
    }
    Sink sink(dir, std::string(kHost) + ":" + std::to_string(port),
              {"--pcap-out", dir.File("out.pcap")});
    ASSERT_EQ(sink.Port(), port) << sink.Stderr();
    NodeClient next;
    Configure(next, port);
    next.SetOption(NODE_OPT_SPOOL_DIR, spool.c_str());
    next.SetOption(NODE_OPT_SPOOL_SIZE, 64);
    SendFrames(next, 3000, 500);
    ASSERT_TRUE(DrainInto(next));
    next.Close();
    const NodeClient::Stats s = next.GetStats();
    EXPECT_EQ(s.restored, 3000u);
    EXPECT_EQ(s.delivered, 3500u);
    EXPECT_EQ(s.dropped, 0u);
    sink.Signal(SIGTERM);
    sink.Finish();
    EXPECT_EQ(StoredIds(dir.File("out.pcap")), Range(0, 3500));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(spool))
        files += e.path().extension() == ".spool";
    EXPECT_EQ(files, 0u) << "nothing is kept after delivery";
}
