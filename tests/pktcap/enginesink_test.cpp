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

std::string FramePayload(uint32_t id, const std::string& data, bool complete = true) {
    EventPacketFrameV1 m;
    m.set_pktid(id);
    m.set_pkttime(1700000000 + id);
    m.set_pktusec(id % 1000000);
    if (complete)
        m.set_linktype(1);
    m.set_pktdata(data);
    return m.SerializePartialAsString();
}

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
        GTEST_SKIP() << "openssl or scripts/mkcerts is not available";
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
