// Several capture sockets per interface (CAPTURE/SOCKETS): frames made on a veth pair in
// a network namespace of this program's own, captured by the agent's capture modules and
// delivered to orv-engine-sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/AgentConfig.h"
#include "pktcap/CaptureDevice.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap_ctl_env.h"
#include "tests/support/Prerequisite.h"

using pktcap_ctl::Root;
using pktcap_ctl::RxPackets;
using pktcap_ctl::WaitFor;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 60-byte TCP frame 10.0.0.9:port -> 10.0.0.5:1521 carrying seq as its sequence number
// and, so that every frame's bytes are its own, as its IP identification.
std::string Frame(uint16_t port, uint32_t seq) {
    unsigned char f[60] = {0x02, 0, 0, 0, 0, 0x0a, 0x02, 0, 0, 0,  0, 0x0b, 0x08, 0x00, 0x45, 0, 0,
                           40,   0, 0, 0, 0, 64,   6,    0, 0, 10, 0, 0,    9,    10,   0,    0, 5};
    f[18] = static_cast<unsigned char>(seq >> 8), f[19] = static_cast<unsigned char>(seq);
    unsigned char* tcp = f + 34;
    tcp[0] = static_cast<unsigned char>(port >> 8), tcp[1] = static_cast<unsigned char>(port);
    tcp[2] = 1521 >> 8, tcp[3] = 1521 & 0xff;
    const uint32_t n = htonl(seq);
    memcpy(tcp + 4, &n, 4);
    tcp[12] = 0x50, tcp[13] = 0x10;  // header length, ACK
    return std::string(reinterpret_cast<char*>(f), sizeof f);
}

// The frame's source port and sequence number.
std::pair<uint16_t, uint32_t> FlowAndSeq(const std::string& f) {
    const auto* tcp = reinterpret_cast<const unsigned char*>(f.data() + 34);
    uint32_t n;
    memcpy(&n, tcp + 4, 4);
    return {static_cast<uint16_t>(tcp[0] << 8 | tcp[1]), ntohl(n)};
}

// Sends frames out of ifname; false when the socket cannot be had or a send fails. The
// kernel takes a frame it has no room for in its backlog as sent: callers count what
// arrived on the peer.
class Sender {
  public:
    explicit Sender(const char* ifname) : fd(socket(AF_PACKET, SOCK_RAW, 0)) {
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
        sll.sll_protocol = htons(ETH_P_IP);
    }
    ~Sender() {
        if (fd >= 0)
            close(fd);
    }
    bool Send(const std::string& f) {
        return fd >= 0 && (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&sll),
                                  sizeof sll) == static_cast<ssize_t>(f.size()) ||
                           errno == ENOBUFS);
    }

  private:
    int fd;
    sockaddr_ll sll{};
};

// The kernel's word on the socket's fanout: id in the low 16 bits, mode above; 0 when
// the socket is in no group.
int FanoutOf(int fd) {
    int val = -1;
    socklen_t len = sizeof val;
    if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &val, &len) != 0)
        return -1;
    return val;
}

class FanoutTest : public pktcap_ctl::NetnsTest {
  protected:
    static void SetUpTestSuite() {
        // No IPv6: its link-local chatter would arrive on orvf0 among the counted frames.
        Prepare(
            "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
            "ip link add orvf0 type veth peer name orvf1 && ip link set orvf0 up && "
            "ip link set orvf1 up && ip link add orvf2 type veth peer name orvf3 && "
            "ip link set orvf2 up && ip link set orvf3 up");
    }

    static std::string SinkBin() { return std::string(ORV_BUILD_DIR) + "/bin/orv-engine-sink"; }

    // Starts orv-engine-sink (its pid into pid) writing what it gets to {root}/sink.pcap,
    // and configures a start capturing orvf0 for it with the kernel buffer (MiB) and the
    // sockets given.
    static void ConfigureWithSink(const char* kernelMiB, const char* sockets, pid_t* pid) {
        const std::string d = Root::Dir();
        std::filesystem::remove(d + "/sink.ready");
        *pid = pktcap_ctl::Spawn({SinkBin(), "--listen", "127.0.0.2:0", "--pcap-out",
                                  d + "/sink.pcap", "--ready-file", d + "/sink.ready"},
                                 d + "/sink.out", d + "/sink.err");
        ASSERT_TRUE(WaitFor([&] { return !ReadAll(d + "/sink.ready").empty(); }, 10))
            << ReadAll(d + "/sink.err");
        std::string addr = ReadAll(d + "/sink.ready");
        addr.erase(addr.find_last_not_of("\r\n") + 1);
        pktcap_ctl::ConfigureStart(addr, {"orvf0"});
        Root::WriteEndpoints(R"([{"ip":"10.0.0.5","port":1521}])");
        Root::Set(cfg::CaptureKernelBuffer.section, cfg::CaptureKernelBuffer.key, kernelMiB);
        Root::Set(cfg::CaptureSockets.section, cfg::CaptureSockets.key, sockets);
    }
};

// Whether /proc/net/packet (this network namespace's) lists a running packet socket bound
// to every protocol of interface ifindex: the first capture socket of a start, once live.
bool CapturingSocketOn(unsigned ifindex) {
    std::ifstream in("/proc/net/packet");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        char sk[32];
        unsigned refs, type, proto, iface, running;
        if (sscanf(line.c_str(), "%31s %u %u %x %u %u", sk, &refs, &type, &proto, &iface,
                   &running) == 6 &&
            proto == ETH_P_ALL && iface == ifindex && running == 1)
            return true;
    }
    return false;
}

}  // namespace

TEST_F(FanoutTest, EachInterfaceGetsTheConfiguredSocketsInOneGroupOfItsOwn) {
    const struct {
        const char* sockets;  // CAPTURE/SOCKETS, null: not set
        size_t perInterface;
        bool warned;
    } cases[] = {{nullptr, 1, false}, {"1", 1, false}, {"3", 3, false}, {"16", 16, false},
                 {"0", 1, true},      {"17", 1, true}, {"-3", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sockets ? c.sockets : "unset");
        Root::Reset();
        pktcap_ctl::ConfigureStart("127.0.0.1:9", {"orvf0", "orvf2"});
        Root::WriteEndpoints(R"([{"ip":"10.0.0.5","port":1521}])");
        Root::Set(cfg::CaptureKernelBuffer.section, cfg::CaptureKernelBuffer.key, "1");
        if (c.sockets)
            Root::Set(cfg::CaptureSockets.section, cfg::CaptureSockets.key, c.sockets);
        const uint64_t capacityBefore = g_PerfData.ringCapacity.Get();
        ASSERT_EQ(PktcapStart(), PKTCAP_OK) << Root::Log();
        const auto& tasks = g_PktCap->Tasks();
        ASSERT_EQ(tasks.size(), 2 * c.perInterface);
        // The rings share the one budget, as between interfaces.
        const uint64_t rings = g_PerfData.ringCapacity.Get() - capacityBefore;
        EXPECT_LE(rings, 32u << 20);
        EXPECT_GE(rings, (32u << 20) - 8 * tasks.size());
        std::map<std::string, std::set<int>> groups;  // interface: the fanouts of its sockets
        for (AgentPktcapTask* t : tasks) {
            EXPECT_TRUE(t->IsLive());
            groups[t->Device()->Interface().id].insert(FanoutOf(t->Device()->WaitHandle()));
        }
        ASSERT_EQ(groups.size(), 2u);
        const int a = *groups["orvf0"].begin(), b = *groups["orvf2"].begin();
        EXPECT_EQ(groups["orvf0"].size(), 1u) << "one group for all sockets of an interface";
        EXPECT_EQ(groups["orvf2"].size(), 1u);
        // A group's id may be 0, which reads back like no group at all: two groups tell
        // themselves apart by their ids.
        if (c.perInterface == 1) {
            EXPECT_EQ(a, 0) << "a lone socket is in no group";
            EXPECT_EQ(b, 0);
        } else {
            EXPECT_NE(a, b) << "each interface a group of its own";
            EXPECT_EQ(a >> 16 & 0xff, PACKET_FANOUT_HASH) << std::hex << a;
            EXPECT_EQ(b >> 16 & 0xff, PACKET_FANOUT_HASH) << std::hex << b;
        }
        const std::string log = Root::Log();
        EXPECT_EQ(log.find("is outside 1 to 16, 1 used") != std::string::npos, c.warned) << log;
        EXPECT_EQ(PktcapStop(), 0);
    }
}

TEST_F(FanoutTest, FramesOfManyFlowsReachTheSinkOnceEachAndInOrderPerFlow) {
    if (!std::filesystem::exists(SinkBin()))
        ORV_SKIP_MISSING() << "orv-engine-sink not built";
    const std::string d = Root::Dir();
    pid_t sink = -1;
    ASSERT_NO_FATAL_FAILURE(ConfigureWithSink("4", "3", &sink));

    // Frames of other flows all through the start, while the sockets join their group:
    // the ones captured must be captured once. Several senders, so that the few
    // microseconds in which a socket could take a frame twice see some.
    constexpr uint16_t kStartFlows = 30000, kFlows = 20000;
    std::atomic<bool> flooding{true};
    std::atomic<uint32_t> flooded{0};
    std::vector<std::thread> flood;
    for (uint32_t t = 0; t < 4; ++t)
        flood.emplace_back([&, t] {
            Sender out("orvf1");
            for (uint32_t n = 0; flooding; ++n) {
                if (!out.Send(Frame(static_cast<uint16_t>(kStartFlows + n % 16), t << 24 | n)))
                    break;
                ++flooded;
            }
        });
    const bool before = WaitFor([&] { return flooded > 1000; }, 10);
    const int rc = PktcapStart();
    const uint32_t floodedAtStart = flooded;
    const bool after = WaitFor([&] { return flooded > floodedAtStart + 1000; }, 10);
    flooding = false;
    for (std::thread& t : flood)
        t.join();
    ASSERT_TRUE(before && after) << "the frames around the start could not be sent";
    ASSERT_EQ(rc, PKTCAP_OK) << Root::Log();
    ASSERT_EQ(g_PktCap->Tasks().size(), 3u);

    // 50 flows of 240 frames, interleaved; what arrives on orvf0 must reach the sink.
    constexpr int kFlowCount = 50, kPerFlow = 240;
    std::map<std::string, int> sent;  // frame bytes: times sent
    const uint64_t rx = RxPackets("orvf0");
    {
        Sender out("orvf1");
        for (int i = 0; i < kPerFlow; ++i) {
            for (int k = 0; k < kFlowCount; ++k) {
                const std::string f = Frame(static_cast<uint16_t>(kFlows + k), i);
                ASSERT_TRUE(out.Send(f)) << strerror(errno);
                ++sent[f];
            }
            std::this_thread::yield();  // room in the kernel's backlog
        }
    }
    const uint64_t arrived = RxPackets("orvf0") - rx;
    ASSERT_GE(arrived, sent.size() * 9 / 10) << "the kernel lost most frames on the way";
    auto ours = [&](const pktcap_ctl::Frames& frames) {
        size_t n = 0;
        for (const std::string& f : frames)
            n += sent.count(f);
        return n;
    };
    EXPECT_TRUE(
        WaitFor([&] { return ours(pktcap_ctl::PcapFrames(d + "/sink.pcap")) >= arrived; }, 60))
        << ours(pktcap_ctl::PcapFrames(d + "/sink.pcap")) << " of " << arrived << "\n"
        << Root::Log();
    EXPECT_EQ(PktcapStop(), 0);
    kill(sink, SIGTERM);
    waitpid(sink, nullptr, 0);

    const pktcap_ctl::Frames got = pktcap_ctl::PcapFrames(d + "/sink.pcap");
    std::map<std::string, int> seen;
    std::map<uint16_t, uint32_t> next;  // flow: the sequence number its next frame must exceed
    size_t duringStart = 0, known = 0;
    for (const std::string& f : got) {
        if (++seen[f] == 2)
            ADD_FAILURE() << "captured twice: flow " << FlowAndSeq(f).first << " frame "
                          << FlowAndSeq(f).second;
        const auto [flow, seq] = FlowAndSeq(f);
        if (flow >= kStartFlows && flow < kStartFlows + 16) {
            ++duringStart;
            continue;
        }
        ASSERT_EQ(sent.count(f), 1u) << "a frame never sent, flow " << flow;
        ++known;
        auto it = next.find(flow);
        if (it != next.end()) {
            EXPECT_GT(seq, it->second) << "flow " << flow << " out of order";
        }
        next[flow] = seq;
    }
    EXPECT_EQ(known, arrived) << "frames of the 50 flows at the sink";
    EXPECT_EQ(next.size(), static_cast<size_t>(kFlowCount));
    EXPECT_GT(duringStart, 0u) << "nothing captured of the frames around the start";
}

TEST_F(FanoutTest, AStartCapturesEveryFrameFromItsFirstSocketOn) {
    // The start opens 4 sockets of 32 MiB, 15 to 40 ms each; one sender numbers its frames
    // through all of it. Once the first socket is live (the kernel lists it), every frame
    // must be captured, but for the few the kernel may drop on the way: the frames the
    // start loses are counted as the milliseconds of sending they come from.
    if (!std::filesystem::exists(SinkBin()))
        ORV_SKIP_MISSING() << "orv-engine-sink not built";
    const std::string d = Root::Dir();
    pid_t sink = -1;
    ASSERT_NO_FATAL_FAILURE(ConfigureWithSink("32", "4", &sink));

    // 64 flows in turn (so that every socket gets some), 16 frames every 100 us at most:
    // room for the agent on a machine of two processors.
    constexpr uint16_t kPort = 40000, kFlows = 64;
    constexpr uint32_t kMost = 1u << 22;
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> sentAt(kMost);
    std::vector<bool> ok(kMost);
    std::atomic<bool> sending{true};
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        Sender out("orvf1");
        for (uint32_t n = 0; sending && n < kMost - kFlows; ++n) {
            if (n % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            sentAt[n] = Clock::now();
            ok[n] =
                out.Send(Frame(static_cast<uint16_t>(kPort + n % kFlows), n)) && errno != ENOBUFS;
            errno = 0;
            sent.store(n + 1);
        }
    });
    // The moment the first socket is live, as seen from here (a little after it is).
    const unsigned ifindex = if_nametoindex("orvf0");
    std::atomic<bool> watching{true};
    std::atomic<uint32_t> firstAfterLive{0};
    std::thread watcher([&] {
        while (watching && !CapturingSocketOn(ifindex))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        firstAfterLive = sent.load() + 1;
    });
    const bool before = WaitFor([&] { return sent > 1000; }, 10);
    const int rc = PktcapStart();
    const uint32_t atStart = sent;
    const bool after = WaitFor([&] { return sent > atStart + 20000; }, 20);
    sending = false;
    sender.join();
    watching = false;
    watcher.join();
    ASSERT_TRUE(before && after) << "the frames around the start could not be sent";
    ASSERT_EQ(rc, PKTCAP_OK) << Root::Log();
    ASSERT_EQ(g_PktCap->Tasks().size(), 4u);
    const uint32_t total = sent, first = firstAfterLive;
    ASSERT_GT(first, 0u) << "no capture socket seen";
    ASSERT_LT(first, atStart) << "the first socket was live only after the start";

    // A last frame of each flow: once all are at the sink, every socket has handed over
    // its earlier ones (a flow's frames keep their order on their socket).
    {
        Sender out("orvf1");
        for (uint32_t k = 0; k < kFlows; ++k)
            ASSERT_TRUE(out.Send(Frame(static_cast<uint16_t>(kPort + k), kMost - 1 - k)));
    }
    std::set<uint32_t> got;
    auto collect = [&] {
        got.clear();
        for (const std::string& f : pktcap_ctl::PcapFrames(d + "/sink.pcap")) {
            const auto [port, seq] = FlowAndSeq(f);
            if (port >= kPort && port < kPort + kFlows)
                got.insert(seq);
        }
        return got.lower_bound(kMost - kFlows) != got.end() &&
               std::distance(got.lower_bound(kMost - kFlows), got.end()) == kFlows;
    };
    EXPECT_TRUE(WaitFor(collect, 60)) << Root::Log();
    EXPECT_EQ(PktcapStop(), 0);
    kill(sink, SIGTERM);
    waitpid(sink, nullptr, 0);

    std::set<long> lostMs;  // the milliseconds of sending with a frame lost
    uint32_t lost = 0;
    for (uint32_t n = first; n < total; ++n) {
        if (ok[n] && !got.count(n)) {
            ++lost;
            lostMs.insert(
                std::chrono::duration_cast<std::chrono::milliseconds>(sentAt[n] - sentAt[first])
                    .count());
        }
    }
    // Before, the start lost every frame from the first socket's opening to the last one's
    // (tens of milliseconds); now a few system calls' worth.
    EXPECT_LE(lostMs.size(), 15u) << lost << " frames lost of " << total - first
                                  << " sent from the first socket's opening on";
    RecordProperty("lost_frames", static_cast<int>(lost));
    RecordProperty("lost_ms", static_cast<int>(lostMs.size()));
}
