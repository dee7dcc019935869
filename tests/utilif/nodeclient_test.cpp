#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

uint64_t GetU64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

// An engine of version 2 that the test drives step by step: it takes the client's
// connection and hello, acknowledges what the test says and reads what the client
// writes. The client only works within its calls, so every wait flushes it meanwhile.
class ScriptedEngine {
  public:
    // A message as the engine numbers it: from the hello's number on, one each, where a
    // sequence frame does not set the next.
    struct Message {
        uint64_t seq;
        std::string payload;
        bool operator==(const Message&) const = default;
    };

    ScriptedEngine() {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
        socklen_t len = sizeof a;
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 4);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedEngine() {
        Drop();
        close(listen_);
    }
    int Port() const { return port_; }

    // Takes the client's next connection and its hello; the first sequence number the
    // hello names (0 when none came within 10 s).
    uint64_t Accept(NodeClient& c) {
        Drop();
        for (int i = 0; i < 1000 && conn_ < 0; ++i) {
            c.Flush();
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1)
                conn_ = accept(listen_, nullptr, nullptr);
        }
        unsigned char type = 0;
        std::string hello;
        if (conn_ < 0 || !ReadFrame(c, type, hello) || type != 1 || hello.size() < 16)
            return 0;
        next_ = GetU64(reinterpret_cast<const unsigned char*>(hello.data()) + hello.size() - 8);
        return next_;
    }
    void Ack(uint64_t value) {
        unsigned char f[16] = {0, 0, 0, 8, 2};
        for (int i = 0; i < 8; ++i)
            f[8 + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
        ASSERT_EQ(write(conn_, f, sizeof f), 16);
    }
    // The next count messages (fewer when they do not come within 10 s).
    std::vector<Message> Read(NodeClient& c, size_t count) {
        std::vector<Message> messages;
        unsigned char type = 0;
        std::string payload;
        while (messages.size() < count && ReadFrame(c, type, payload)) {
            if (type == 4 && payload.size() == 8)
                next_ = GetU64(reinterpret_cast<const unsigned char*>(payload.data()));
            else if (type >= 128)
                messages.push_back({next_++, payload});
        }
        return messages;
    }
    // Ends the connection as a crashed engine would.
    void Drop() {
        if (conn_ >= 0)
            close(conn_);
        conn_ = -1;
        in_.clear();
    }

  private:
    bool ReadFrame(NodeClient& c, unsigned char& type, std::string& payload) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (in_.size() >= 8) {
                const auto* h = reinterpret_cast<const unsigned char*>(in_.data());
                const size_t len =
                    size_t{h[0]} << 24 | size_t{h[1]} << 16 | size_t{h[2]} << 8 | h[3];
                if (in_.size() >= 8 + len) {
                    type = h[4];
                    payload = in_.substr(8, len);
                    in_.erase(0, 8 + len);
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > until)
                return false;
            c.Flush();
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char buf[1 << 16];
                const ssize_t n = read(conn_, buf, sizeof buf);
                if (n <= 0)
                    return false;
                in_.append(buf, static_cast<size_t>(n));
            }
        }
    }

    int listen_ = -1, conn_ = -1, port_ = 0;
    std::string in_;
    uint64_t next_ = 0;
};

// Message k's payload, of pad bytes more than its name and a few.
std::string Payload(int k, size_t pad = 0) {
    return "message " + std::to_string(k) + std::string(static_cast<size_t>(k % 7) + pad, '.');
}

// Messages from..to-1 as the engine should number them, the first numbered first.
std::vector<ScriptedEngine::Message> Expected(uint64_t first, int from, int to, size_t pad = 0) {
    std::vector<ScriptedEngine::Message> v;
    for (int k = from; k < to; ++k)
        v.push_back({first + static_cast<uint64_t>(k), Payload(k, pad)});
    return v;
}

// Queues messages from..to-1 (payloads by Payload) into batches of per messages.
void SendBatched(NodeClient& c, int from, int to, int per, size_t pad = 0) {
    for (int k = from; k < to; ++k) {
        if ((k - from) % per == 0) {
            ASSERT_TRUE(c.OpenBatch(128, std::min<size_t>(per * (pad + 64), 1u << 20)));
        }
        const std::string p = Payload(k, pad);
        unsigned char* room = c.BatchRoom(p.size());
        ASSERT_NE(room, nullptr);
        memcpy(room, p.data(), p.size());
        c.BatchAdd(p.size());
    }
    c.CloseBatch();
}

// Flushes until the client counts delivered messages or 10 s pass.
uint64_t WaitDelivered(NodeClient& c, uint64_t delivered) {
    for (int i = 0; i < 1000 && c.GetStats().delivered < delivered; ++i) {
        c.Flush();
        usleep(10000);
    }
    return c.GetStats().delivered;
}

void ConfigureFor(NodeClient& c, const ScriptedEngine& e) {
    c.SetOption(NODE_OPT_HOST, "127.0.0.5");
    c.SetOption(NODE_OPT_DATA_PORT, e.Port());
    c.SetOption(NODE_OPT_SSID, "scripted");
    c.SetOption(NODE_OPT_PROBE_INTERVAL, 100);
    c.SetOption(NODE_OPT_SEND_TIMEOUT, 20);  // each flush comes back soon to the engine's step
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

// The held messages keep their order while their array slides and grows, appended one
// by one or into a reserved room; the counts by number and by end are exact at every
// boundary between entries.
TEST(NodeClientTest, HeldMessagesKeepTheirOrderAndCountExactly) {
    NodeClientHeld held;
    uint64_t next = 1, oldest = 1;
    auto check = [&] {
        ASSERT_EQ(held.size(), next - oldest);
        for (size_t i = 0; i < held.size(); ++i) {
            ASSERT_EQ(held[i].seq, oldest + i) << i;
            ASSERT_EQ(held[i].end, (oldest + i) * 10) << i;
        }
    };
    // Rounds of 1000 in and 900 released: the entries reach the array's end and move
    // back to its front, the array doubles while over half of it is held; every other
    // round reserves its room first, as a batch does, across one such move.
    for (int round = 0; round < 8; ++round) {
        if (round % 2)
            held.Reserve(1000);
        for (int i = 0; i < 1000; ++i, ++next) {
            if (round % 2)
                held.AppendReserved(next, next * 10);
            else
                held.push_back({next, next * 10});
        }
        check();
        held.pop_front(900);
        oldest += 900;
        check();
    }
    ASSERT_EQ(held.front().seq, oldest);
    ASSERT_EQ(held.back().seq, next - 1);
    const size_t all = held.size();
    const struct {
        uint64_t value;
        size_t limit, count;
    } bySeq[] = {
        {0, SIZE_MAX, 0},
        {oldest - 1, SIZE_MAX, 0},
        {oldest, SIZE_MAX, 1},
        {oldest + 199, SIZE_MAX, 200},
        {next - 2, SIZE_MAX, all - 1},
        {next - 1, SIZE_MAX, all},
        {next + 100, SIZE_MAX, all},
        {next - 1, 250, 250},
        {oldest + 10, 5, 5},
        {oldest + 10, 0, 0},
    };
    for (const auto& c : bySeq)
        EXPECT_EQ(held.CountUpTo(c.value, c.limit), c.count) << c.value << " " << c.limit;
    const uint64_t firstEnd = oldest * 10;
    const struct {
        uint64_t pos;
        size_t from, count;
    } byEnd[] = {
        {0, 0, 0},
        {firstEnd - 1, 0, 0},       // inside the first message
        {firstEnd, 0, 1},           // at its end
        {firstEnd + 9, 0, 1},       // inside the second
        {firstEnd + 10, 0, 2},      // at its end
        {firstEnd + 10, 2, 2},      // known already
        {firstEnd + 995, 50, 100},  // from a known count on
        {(next - 1) * 10 - 1, 0, all - 1},
        {(next - 1) * 10, 0, all},
        {UINT64_MAX, 0, all},
        {UINT64_MAX, all + 5, all},  // a known count past the entries stays in range
    };
    for (const auto& c : byEnd)
        EXPECT_EQ(held.CountEndingBy(c.pos, c.from), c.count) << c.pos << " " << c.from;
    // Every boundary, by number and by end.
    for (size_t k = 0; k < all; k += 37) {
        ASSERT_EQ(held.CountUpTo(oldest + k, SIZE_MAX), k + 1) << k;
        ASSERT_EQ(held.CountEndingBy((oldest + k) * 10, k / 2), k + 1) << k;
        ASSERT_EQ(held.CountEndingBy((oldest + k) * 10 - 1, k / 2), k) << k;
    }
    // Emptied, the entries start again at the front and keep their order.
    held.pop_front(all);
    EXPECT_TRUE(held.empty());
    oldest = next;
    for (int i = 0; i < 5; ++i, ++next)
        held.push_back({next, next * 10});
    check();
    held.clear();
    EXPECT_TRUE(held.empty());
}

// Acknowledgements that end inside a batch, at its end or past what was written release
// exactly the messages they name, whatever batches the messages came in.
TEST(NodeClientTest, AcknowledgementsReleaseExactlyTheMessagesTheyName) {
    const struct {
        int messages, perBatch;
        std::vector<int> acks;  // each the last message held, by index (-1: none)
        uint64_t delivered;
    } cases[] = {
        {10, 10, {3}, 4},         // inside the batch
        {10, 10, {9}, 10},        // its last message
        {20, 10, {9}, 10},        // a batch's end, the next one untouched
        {20, 10, {3, 14}, 15},    // inside the next batch
        {20, 10, {12, 12}, 13},   // the same again
        {20, 7, {6, 7, 13}, 14},  // batch ends one by one
        {20, 10, {-1}, 0},        // below the first
        {20, 10, {4, 100}, 20},   // past the last message written: all of them
        {30, 1, {0, 28}, 29},     // one message a batch
    };
    for (const auto& t : cases) {
        ScriptedEngine engine;
        NodeClient c;
        ConfigureFor(c, engine);
        SendBatched(c, 0, t.messages, t.perBatch);
        const uint64_t first = engine.Accept(c);
        ASSERT_GT(first, 0u);
        engine.Ack(0);
        ASSERT_EQ(engine.Read(c, static_cast<size_t>(t.messages)), Expected(first, 0, t.messages));
        for (int a : t.acks)
            engine.Ack(first + a);
        EXPECT_EQ(WaitDelivered(c, t.delivered), t.delivered) << t.messages << "/" << t.perBatch;
        // Nothing more comes in a while: the count stays.
        for (int i = 0; i < 5; ++i)
            c.Flush();
        const NodeClient::Stats s = c.GetStats();
        EXPECT_EQ(s.delivered, t.delivered) << t.messages << "/" << t.perBatch;
        EXPECT_EQ(s.spooled, t.messages - t.delivered) << t.messages << "/" << t.perBatch;
    }
}

// A connection lost with a batch acknowledged in part: the next hello names the first
// message not acknowledged, what the engine says it holds is not sent again, and the
// rest follows, announced by a sequence frame where it does not follow the hello's
// number, each message counted as sent again.
TEST(NodeClientTest, ReconnectResendsFromTheMiddleOfABatch) {
    const struct {
        int messages, perBatch;
        size_t pad;
        int acked, held;  // last message acknowledged before the loss, and held after it
    } cases[] = {
        {10, 10, 0, 3, 3},
        {10, 10, 0, 3, 6},
        {10, 10, 0, -1, 9},
        {10, 10, 0, 8, 8},
        {10, 10, 0, 0, 8},
        {10, 10, 0, -1, -1},
        {10, 4, 0, 2, 5},  // acknowledged inside one batch, held inside the next
        // Megabytes sent again, in several writes: each message counted once.
        {600, 50, 16 << 10, 273, 311},
    };
    for (const auto& t : cases) {
        const std::string name = std::to_string(t.messages) + " " + std::to_string(t.acked) + " " +
                                 std::to_string(t.held);
        ScriptedEngine engine;
        NodeClient c;
        ConfigureFor(c, engine);
        SendBatched(c, 0, t.messages, t.perBatch, t.pad);
        const uint64_t first = engine.Accept(c);
        ASSERT_GT(first, 0u);
        engine.Ack(0);
        ASSERT_EQ(engine.Read(c, t.messages), Expected(first, 0, t.messages, t.pad)) << name;
        if (t.acked >= 0)
            engine.Ack(first + t.acked);
        ASSERT_EQ(WaitDelivered(c, t.acked + 1), static_cast<uint64_t>(t.acked + 1));
        engine.Drop();

        ASSERT_EQ(engine.Accept(c), first + t.acked + 1) << "the first not acknowledged";
        engine.Ack(first + t.held);
        const int rest = t.messages - 1 - t.held;
        EXPECT_EQ(engine.Read(c, static_cast<size_t>(rest)),
                  Expected(first, t.held + 1, t.messages, t.pad))
            << name;
        // Messages queued after the reconnect are new ones: not counted as sent again.
        SendBatched(c, t.messages, t.messages + 5, 5);
        EXPECT_EQ(engine.Read(c, 5), Expected(first, t.messages, t.messages + 5)) << name;
        engine.Ack(first + t.messages + 4);
        EXPECT_EQ(WaitDelivered(c, t.messages + 5), static_cast<uint64_t>(t.messages + 5));
        const NodeClient::Stats s = c.GetStats();
        EXPECT_EQ(s.alreadyHeld, static_cast<uint64_t>(t.held - t.acked)) << name;
        EXPECT_EQ(s.resent, static_cast<uint64_t>(rest)) << name;
        EXPECT_EQ(s.spooled, 0u);
    }
}

// A client closed with a batch acknowledged in part spools exactly the rest; the next
// run on that spool delivers it, in order, from the first message not acknowledged.
TEST(NodeClientTest, PartlyAcknowledgedBatchGoesThroughTheSpool) {
    char tmpl[] = "/tmp/nodeclient-spool.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string spool = tmpl;
    for (int acked : {-1, 2, 7}) {
        uint64_t first = 0;
        {
            auto engine = std::make_unique<ScriptedEngine>();
            NodeClient c;
            ConfigureFor(c, *engine);
            c.SetOption(NODE_OPT_SPOOL_DIR, spool.c_str());
            c.SetOption(NODE_OPT_SPOOL_SIZE, 4);
            SendBatched(c, 0, 10, 10);
            first = engine->Accept(c);
            ASSERT_GT(first, 0u);
            engine->Ack(0);
            ASSERT_EQ(engine->Read(c, 10), Expected(first, 0, 10));
            if (acked >= 0)
                engine->Ack(first + acked);
            ASSERT_EQ(WaitDelivered(c, acked + 1), static_cast<uint64_t>(acked + 1));
            engine.reset();  // gone, and no engine listens at the close
            c.Close();
            EXPECT_EQ(c.GetStats().spooled, static_cast<uint64_t>(9 - acked));
            EXPECT_EQ(c.GetStats().dropped, 0u);
        }
        ScriptedEngine engine;
        NodeClient next;
        ConfigureFor(next, engine);
        next.SetOption(NODE_OPT_SPOOL_DIR, spool.c_str());
        next.SetOption(NODE_OPT_SPOOL_SIZE, 4);
        next.Prepare();
        EXPECT_EQ(next.GetStats().restored, static_cast<uint64_t>(9 - acked));
        EXPECT_EQ(engine.Accept(next), first + acked + 1);
        engine.Ack(0);
        EXPECT_EQ(engine.Read(next, static_cast<size_t>(9 - acked)), Expected(first, acked + 1, 10))
            << acked;
        engine.Ack(first + 9);
        EXPECT_EQ(WaitDelivered(next, 9 - acked), static_cast<uint64_t>(9 - acked));
        next.Close();
        EXPECT_EQ(next.GetStats().spooled, 0u);
    }
    std::filesystem::remove_all(spool);
}
