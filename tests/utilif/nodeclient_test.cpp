#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "utilif/IpEndPoint.h"
#include "utilif/NodeClient.h"
#include "utilif/NodeClientHeld.h"

using halden_orvane::IpEndPoint;
using halden_orvane::NodeClient;
using namespace halden_orvane;

namespace {
// A loopback port nobody listens on.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}
}  // namespace

TEST(NodeClientTest, RefusesBadOptions) {
    NodeClient c;
    const struct {
        int option;
        int value;
        int result;
    } numeric[] = {
        {NODE_OPT_DATA_PORT, 43779, 0},
        {NODE_OPT_DATA_PORT, 0, -1},
        {NODE_OPT_DATA_PORT, 65536, -1},
        {NODE_OPT_CHAN, 1, 0},
        {NODE_OPT_CHAN, 2, 0},
        {NODE_OPT_CHAN, 3, -1},
        {NODE_OPT_SEND_TIMEOUT, 0, 0},
        {NODE_OPT_SEND_TIMEOUT, -1, -1},
        {NODE_OPT_PROBE_INTERVAL, 0, 0},
        {NODE_OPT_PROBE_INTERVAL, 100, 0},
        {NODE_OPT_PROBE_INTERVAL, 2000, 0},
        {NODE_OPT_PROBE_INTERVAL, 99, -1},
        {NODE_OPT_PROBE_INTERVAL, 2001, -1},
        {NODE_OPT_SPOOL_SIZE, 0, 0},
        {NODE_OPT_SPOOL_SIZE, -1, -1},
        {NODE_OPT_WAIT, 1, 0},
        {NODE_OPT_WAIT, 2, -1},
        {99, 1, -1},
    };
    for (const auto& n : numeric)
        EXPECT_EQ(c.SetOption(n.option, n.value), n.result) << n.option << "=" << n.value;
    EXPECT_EQ(c.SetOption(NODE_OPT_SSID, "ssid"), 0);
    EXPECT_EQ(c.SetOption(NODE_OPT_SSID, std::string(1025, 's').c_str()), -1);
    EXPECT_EQ(c.SetOption(NODE_OPT_HOST, static_cast<const char*>(nullptr)), -1);
    const IpEndPoint valid("10.0.0.1", 43777), none;
    EXPECT_EQ(c.SetOption(NODE_OPT_ENDPOINT, &valid), 0);
    EXPECT_EQ(c.SetOption(NODE_OPT_ENDPOINT, &none), -1);
}

// Without an engine messages are held for it; without a disk spool, those still held at
// the close are dropped and counted. A missing engine is probed again within the probe
// interval.
TEST(NodeClientTest, HoldsWhatItCannotDeliverAndDropsItAtTheClose) {
    NodeClient c;
    c.SetOption(NODE_OPT_HOST, "127.0.0.5");
    c.SetOption(NODE_OPT_DATA_PORT, ClosedPort());
    EXPECT_EQ(c.IdleMs(), -1) << "nothing waits";
    const std::string msg(100, 'm');
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(c.Send(128, msg.data(), msg.size()), 0);
    EXPECT_EQ(c.Flush(), -1);
    EXPECT_EQ(c.GetStats().spooled, 50u);
    EXPECT_GT(c.IdleMs(), 0);
    EXPECT_LE(c.IdleMs(), 2000);
    c.Close();
    NodeClient::Stats s = c.GetStats();
    EXPECT_EQ(s.queued, 50u);
    EXPECT_EQ(s.dropped, 50u);
    EXPECT_EQ(s.delivered, 0u);
    EXPECT_EQ(s.connects, 0u);
    EXPECT_EQ(s.spooled, 0u);

    // Types below 128 belong to the protocol; more than 16 MiB never fits a message.
    NodeClient d;
    EXPECT_EQ(d.Send(1, msg.data(), msg.size()), -1);
    EXPECT_EQ(d.Send(128, nullptr, 10), -1);
    EXPECT_EQ(d.Send(128, msg.data(), (16u << 20) + 1), -1);
    EXPECT_EQ(d.GetStats().dropped, 3u);
}

// The held messages' ring keeps its order through wrapping around its array and growing
// while wrapped; the count up to a number walks both runs of the array.
TEST(NodeClientTest, HeldMessagesKeepTheirOrderAcrossWrapAndGrowth) {
    NodeClientHeld held;
    uint64_t next = 1, oldest = 1;
    auto check = [&] {
        ASSERT_EQ(held.size(), next - oldest);
        for (size_t i = 0; i < held.size(); ++i) {
            ASSERT_EQ(held[i].seq, oldest + i) << i;
            ASSERT_EQ(held[i].end, (oldest + i) * 10) << i;
        }
    };
    // Three rounds of 1000 in and 900 released: the entries wrap, the array doubles while
    // they do, and they wrap again (the last 300 straddle the end of the array).
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1000; ++i, ++next)
            held.push_back({next, next * 10});
        check();
        held.pop_front(900);
        oldest += 900;
        check();
    }
    ASSERT_EQ(held.front().seq, oldest);
    ASSERT_EQ(held.back().seq, next - 1);
    const struct {
        uint64_t value;
        size_t limit, count;
    } counts[] = {
        {0, SIZE_MAX, 0},
        {oldest, SIZE_MAX, 1},
        {oldest + 199, SIZE_MAX, 200},
        {next - 1, SIZE_MAX, held.size()},
        {next + 100, SIZE_MAX, held.size()},
        {next - 1, 250, 250},
        {oldest + 10, 5, 5},
    };
    for (const auto& c : counts)
        EXPECT_EQ(held.CountUpTo(c.value, c.limit), c.count) << c.value << " " << c.limit;
    // Through the wrap point: the first entries of every possible array position.
    for (size_t k = 0; k < held.size(); k += 37)
        ASSERT_EQ(held.CountUpTo(oldest + k, SIZE_MAX), k + 1) << k;
    held.clear();
    EXPECT_TRUE(held.empty());
}
