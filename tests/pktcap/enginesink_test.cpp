// orv-engine-sink: validation of what arrives, several agents at once, and TLS with
// verification on both sides.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "agent_event.pb.h"
#include "road_env.h"
#include "tests/support/Prerequisite.h"
#include "utilif/NodeClient.h"

using namespace roadtest;
using halden_orvane::NodeClient;

namespace {

std::string Framed(unsigned char type, const std::string& payload) {
    const uint32_t n = htonl(static_cast<uint32_t>(payload.size()));
    std::string out(reinterpret_cast<const char*>(&n), 4);
    out += static_cast<char>(type);
    out.append(3, '\0');
    return out + payload;
}

std::string Hello(const std::string& ssid) {
    std::string p = "ORVN";
    p += '\0';
    p += '\1';
    p += static_cast<char>(ssid.size() >> 8);
    p += static_cast<char>(ssid.size());
    return Framed(1, p + ssid);
}

std::string U64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        s[i] = static_cast<char>(v & 0xff);
    return s;
}

std::string HelloV2(const std::string& ssid, uint64_t first) {
    std::string p = "ORVN";
    p += '\0';
    p += '\2';
    p += static_cast<char>(ssid.size() >> 8);
    p += static_cast<char>(ssid.size());
    return Framed(1, p + ssid + U64(first));
}

// One connection to the sink that writes raw bytes and reads its acknowledgements.
class RawAgent {
  public:
    explicit RawAgent(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawAgent() { close(fd_); }
    void Write(const std::string& bytes) {
        EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The next acknowledgement's value, -1 when none came within 10 s.
    long long NextAck() {
        unsigned char buf[16];
        size_t have = 0;
        while (have < sizeof buf) {
            const ssize_t n = recv(fd_, buf + have, sizeof buf - have, 0);
            if (n <= 0)
                return -1;
            have += static_cast<size_t>(n);
        }
        if (buf[4] != 2 || buf[3] != 8)
            return -1;
        uint64_t v = 0;
        for (int i = 8; i < 16; ++i)
            v = (v << 8) | buf[i];
        return static_cast<long long>(v);
    }
    // Acknowledgements until one names at least value; the last one, or -1.
    long long AckOf(long long value) {
        long long v = -1;
        do
            v = NextAck();
        while (v >= 0 && v < value);
        return v;
    }

  private:
    int fd_ = -1;
};

// Writes raw bytes to the sink and waits until it closes the connection or 2 s pass.
void SendRaw(int port, const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    shutdown(fd, SHUT_WR);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

void Configure(NodeClient& c, const char* host, int port, const char* ssid) {
    c.SetOption(halden_orvane::NODE_OPT_HOST, host);
    c.SetOption(halden_orvane::NODE_OPT_DATA_PORT, port);
    c.SetOption(halden_orvane::NODE_OPT_SSID, ssid);
}

}  // namespace

TEST(EngineSinkTest, CountsMalformedInputAsBadAndKeepsServing) {
    TempDir dir;
    Sink sink(dir, "127.0.0.3:0", {"--pcap-out", dir.File("out.pcap")});
    ASSERT_GT(sink.Port(), 0) << sink.Stderr();
    const std::string good = FramePayload(1, "frame");
    const std::string streams[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",                        // no hello, absurd length
        Framed(128, good),                                          // data before the hello
        Hello("a") + Framed(128, "\xff\xff\xff"),                   // not a protobuf message
        Hello("a") + Framed(128, FramePayload(2, "x", false)),      // linkType missing
        Hello("a") + Framed(7, "??"),                               // unknown type
        Hello("a") + std::string("\x7f\xff\xff\xff\x80\0\0\0", 8),  // length above 16 MiB
    };
    for (const std::string& s : streams)
        SendRaw(sink.Port(), s);
    // After all that, a well-formed agent still gets through.
    SendRaw(sink.Port(), Hello("good") + Framed(128, good) + Framed(3, ""));
    sink.Signal(SIGTERM);
    const std::string json = sink.Finish();
    EXPECT_EQ(Sink::Field(json, "bad"), 6) << json;
    EXPECT_EQ(Sink::Field(json, "frames"), 1) << json;
    EXPECT_EQ(Sink::Field(json, "bytes"), 5) << json;
    EXPECT_EQ(Sink::Field(json, "connections"), 7) << json;
    int linkType = 0;
    std::vector<Frame> frames;
    ASSERT_TRUE(ReadPcap(dir.File("out.pcap"), linkType, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, "frame");
    EXPECT_EQ(frames[0].sec, 1700000001u);
}

TEST(EngineSinkTest, ServesSeveralAgentsAtOnceKeepingEachOnesOrder) {
    TempDir dir;
    Sink sink(dir, "127.0.0.3:0", {"--pcap-out", dir.File("out.pcap")});
    ASSERT_GT(sink.Port(), 0) << sink.Stderr();
    constexpr int kAgents = 4, kFrames = 3000;
    std::vector<std::thread> agents;
    std::vector<NodeClient::Stats> stats(kAgents);
    for (int a = 0; a < kAgents; ++a) {
        agents.emplace_back([&, a] {
            // Each its own SSID: one SSID is one agent, whose sequence numbers are one.
            NodeClient c;
            Configure(c, "127.0.0.3", sink.Port(), ("agent" + std::to_string(a)).c_str());
            for (int i = 0; i < kFrames; ++i) {
                const std::string p = FramePayload(i, std::to_string(a) + ":" + std::to_string(i));
                c.Send(128, p.data(), p.size());
            }
            c.Close();
            stats[a] = c.GetStats();
        });
    }
    for (auto& t : agents)
        t.join();
    sink.Signal(SIGTERM);
    const std::string json = sink.Finish();
    EXPECT_EQ(Sink::Field(json, "frames"), kAgents * kFrames) << json;
    EXPECT_EQ(Sink::Field(json, "connections"), kAgents) << json;
    for (const auto& s : stats)
        EXPECT_EQ(s.delivered, static_cast<uint64_t>(kFrames));
    int linkType = 0;
    std::vector<Frame> frames;
    ASSERT_TRUE(ReadPcap(dir.File("out.pcap"), linkType, frames));
    std::map<int, int> next;
    for (const Frame& f : frames) {
        const int agent = atoi(f.data.c_str());
        const int seq = atoi(f.data.c_str() + f.data.find(':') + 1);
        ASSERT_EQ(seq, next[agent]++) << "agent " << agent;
    }
}

// CHAN 2: the engine must prove itself with a certificate of the agent's CA naming its
// address, and the agent with a certificate of the engine's CA.
TEST(EngineSinkTest, TlsChannelDeliversOnlyBetweenMutuallyTrustedPeers) {
    TempDir dir;
    const std::string certs = dir.File("certs");
    const std::string cmd =
        std::string(ORV_SOURCE_DIR) + "/scripts/mkcerts " + certs + " 127.0.0.4 >/dev/null 2>&1";
    if (system("command -v openssl >/dev/null 2>&1") != 0 || system(cmd.c_str()) != 0)
        ORV_SKIP_MISSING() << "openssl or scripts/mkcerts is not available";
    auto pem = [&](const char* f) { return certs + "/" + f; };
    Sink sink(dir, "127.0.0.4:0",
              {"--tls-cert", pem("server.pem"), "--tls-key", pem("server.key"), "--tls-ca",
               pem("ca.pem")});
    ASSERT_GT(sink.Port(), 0) << sink.Stderr();
    const struct {
        const char* name;
        const char* agentCert;
        const char* trusted;
        const char* host;
        uint64_t delivered;
    } cases[] = {
        {"trusted both ways", "agent.pem", "ca.pem", "127.0.0.4", 10},
        {"agent of another CA", "other-agent.pem", "ca.pem", "127.0.0.4", 0},
        {"engine not trusted", "agent.pem", "other-ca.pem", "127.0.0.4", 0},
    };
    for (const auto& c : cases) {
        NodeClient client;
        Configure(client, c.host, sink.Port(), "tls-agent");
        client.SetOption(halden_orvane::NODE_OPT_CHAN, 2);
        client.SetOption(halden_orvane::NODE_OPT_CERT_FILE, pem(c.agentCert).c_str());
        client.SetOption(halden_orvane::NODE_OPT_CA_FILE, pem(c.trusted).c_str());
        const std::string p = FramePayload(1, "tls frame");
        for (int i = 0; i < 10; ++i)
            client.Send(128, p.data(), p.size());
        client.Close();
        const NodeClient::Stats s = client.GetStats();
        EXPECT_EQ(s.delivered, c.delivered) << c.name;
        EXPECT_EQ(s.delivered + s.dropped, 10u) << c.name;
    }
    sink.Signal(SIGTERM);
    const std::string json = sink.Finish();
    EXPECT_EQ(Sink::Field(json, "frames"), 10) << json;
}

// Version 2: the first acknowledgement names the last sequence number held for the
// agent, later ones what is held after the messages read; a message sent again is
// counted as a duplicate and not stored twice, also by a sink restarted on its state.
// A sequence frame moves the numbering on; version 1 still counts messages.
TEST(EngineSinkTest, DropsDuplicatesBySequenceNumberAcrossRestarts) {
    TempDir dir;
    const std::vector<std::string> args = {"--pcap-out", dir.File("out.pcap"), "--state",
                                           dir.File("state")};
    auto frames = [](uint32_t from, uint32_t to) {
        std::string out;
        for (uint32_t id = from; id <= to; ++id)
            out += Framed(128, FramePayload(id, "f" + std::to_string(id)));
        return out;
    };
    auto sink = std::make_unique<Sink>(dir, "127.0.0.3:0", args);
    const int port = sink->Port();
    ASSERT_GT(port, 0) << sink->Stderr();
    {
        RawAgent a(port);
        a.Write(HelloV2("s", 1));
        EXPECT_EQ(a.NextAck(), 0) << "nothing held yet";
        a.Write(frames(1, 3));
        EXPECT_EQ(a.AckOf(3), 3);
    }
    {
        RawAgent b(port);
        b.Write(HelloV2("s", 2));
        EXPECT_EQ(b.NextAck(), 3);
        b.Write(frames(2, 4));  // 2 and 3 again
        EXPECT_EQ(b.AckOf(4), 4);
    }
    sink->Signal(SIGKILL);
    sink = std::make_unique<Sink>(dir, "127.0.0.3:" + std::to_string(port), args);
    ASSERT_EQ(sink->Port(), port) << sink->Stderr();
    {
        RawAgent c(port);
        c.Write(HelloV2("s", 4));
        EXPECT_EQ(c.NextAck(), 4) << "the state of the killed run";
        c.Write(frames(4, 5) + Framed(4, U64(10)) + frames(10, 10));
        EXPECT_EQ(c.AckOf(10), 10);
        RawAgent other(port);
        other.Write(HelloV2("t", 7));
        EXPECT_EQ(other.NextAck(), 0) << "another agent's numbers are its own";
        RawAgent old(port);
        old.Write(Hello("u") + frames(20, 21));
        EXPECT_EQ(old.AckOf(2), 2) << "version 1 counts the messages of the connection";
    }
    sink->Signal(SIGTERM);
    const std::string json = sink->Finish();
    EXPECT_EQ(Sink::Field(json, "dup"), 1) << json;  // 4 again, in this run
    EXPECT_EQ(Sink::Field(json, "total_dup"), 3) << json;
    EXPECT_EQ(Sink::Field(json, "total_frames"), 8) << json;
    int linkType = 0;
    std::vector<Frame> stored;
    ASSERT_TRUE(ReadPcap(dir.File("out.pcap"), linkType, stored));
    std::vector<uint32_t> ids;
    for (const Frame& f : stored)
        ids.push_back(f.sec - 1700000000);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 10, 20, 21}));
}

// What the sink acknowledged is in its file, even when it is killed right after.
TEST(EngineSinkTest, AcknowledgesOnlyWhatIsInItsFile) {
    TempDir dir;
    Sink sink(dir, "127.0.0.3:0", {"--pcap-out", dir.File("out.pcap")});
    ASSERT_GT(sink.Port(), 0) << sink.Stderr();
    constexpr uint32_t kFrames = 5000;
    {
        RawAgent a(sink.Port());
        std::string all = Hello("a");
        for (uint32_t id = 0; id < kFrames; ++id)
            all += Framed(128, FramePayload(id, std::string(60, 'd')));
        a.Write(all);
        ASSERT_EQ(a.AckOf(kFrames), kFrames);
        sink.Signal(SIGKILL);
    }
    int linkType = 0;
    std::vector<Frame> stored;
    ASSERT_TRUE(ReadPcap(dir.File("out.pcap"), linkType, stored));
    EXPECT_EQ(stored.size(), kFrames);
}
