// The node client's socket: gathered sends, by copy and by reference, reach the peer byte
// for byte and in order through partial writes, and a vanished peer is an error, not a
// signal that ends the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utilif/IpEndPoint.h"
#include "utilif/NodeQueue.h"
#include "utilif/StreamSocket.h"

using halden_orvane::IoSlice;
using halden_orvane::IpEndPoint;
using halden_orvane::NodeQueue;
using halden_orvane::StreamSocket;

namespace {

// A loopback listener on a port of its own.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t Port() const { return port_; }
    int Accept() const { return ::accept(fd_, nullptr, nullptr); }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

bool ConnectTo(StreamSocket& s, uint16_t port) {
    const char* step = nullptr;
    std::string error;
    return s.Connect(IpEndPoint("127.0.0.1", port), 5000, step, error);
}

// Slices of text from offset on, cut at uneven places (inside pages and across them).
std::vector<IoSlice> SlicesFrom(const std::string& text, size_t offset) {
    std::vector<IoSlice> v;
    size_t cut = 1;
    for (size_t at = offset; at < text.size() && v.size() < 16;) {
        cut = cut * 7 % 100003 + 1;
        const size_t n = std::min(text.size() - at, cut);
        v.push_back({text.data() + at, n});
        at += n;
    }
    return v;
}

// Writes all of text through the socket, waiting whenever it takes nothing.
bool WriteAll(StreamSocket& s, const std::string& text, bool pinned) {
    size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < text.size()) {
        const std::vector<IoSlice> v = SlicesFrom(text, done);
        const long w = pinned ? s.SendPinned(v.data(), v.size()) : s.SendV(v.data(), v.size());
        if (w < 0 && w != StreamSocket::kAgain)
            return false;
        if (w > 0)
            done += static_cast<size_t>(w);
        else if (s.Wait(false, true, 100) < 0 || std::chrono::steady_clock::now() > until)
            return false;
        EXPECT_LE(s.Pinned(), size_t{1} << 20);
    }
    return s.Pinned() == 0;
}

TEST(StreamSocketTest, GatheredSendsArriveInOrderThroughPartialWrites) {
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "by reference" : "by copy");
        Listener listener;
        ASSERT_NE(listener.Port(), 0);
        StreamSocket s;
        ASSERT_TRUE(ConnectTo(s, listener.Port()));
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        // A small receive buffer and a slow reader: most writes are partial or blocked.
        int small = 16 << 10;
        ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string text(24u << 20, '\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>(i * 131 + i / 4099);
        std::string got;
        std::thread reader([&] {
            std::vector<char> buf(50000);
            for (int reads = 0;; ++reads) {
                const ssize_t n = ::read(peer, buf.data(), buf.size());
                if (n <= 0)
                    break;
                got.append(buf.data(), static_cast<size_t>(n));
                if (reads % 64 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const bool all = WriteAll(s, text, pinned);
        // What comes after the pinned bytes, copied, follows them.
        const bool tail = all && s.Send("end", 3) == 3;
        s.Close();
        reader.join();
        ::close(peer);
        EXPECT_TRUE(all);
        EXPECT_TRUE(tail);
        ASSERT_EQ(got.size(), text.size() + 3);
        EXPECT_TRUE(got.compare(0, text.size(), text) == 0);
        EXPECT_EQ(got.substr(text.size()), "end");
    }
}

TEST(StreamSocketTest, SendToAVanishedPeerFailsWithoutSignal) {
    // SIGPIPE at its default action, so that a send that raised it would end the test.
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "by reference" : "by copy");
        Listener listener;
        StreamSocket s;
        ASSERT_TRUE(ConnectTo(s, listener.Port()));
        ::close(listener.Accept());
        const std::string text(1u << 20, 'x');
        long w = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (w >= 0 || w == StreamSocket::kAgain) {
            const std::vector<IoSlice> v = SlicesFrom(text, 0);
            w = pinned ? s.SendPinned(v.data(), v.size()) : s.SendV(v.data(), v.size());
            if (std::chrono::steady_clock::now() > until)
                break;
            if (w == StreamSocket::kAgain)
                s.Wait(false, true, 100);
        }
        EXPECT_EQ(w, -1);
        // Held back and taken off: nothing is left pending for the thread either.
        sigset_t pending;
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// The node client's case: bytes sent by reference out of its queue, on a connection that
// ended before the peer read them. Once the queue retires its blocks, what it appends
// next never shows in what the peer reads.
TEST(StreamSocketTest, PeerReadsWhatWasPinnedAfterTheQueueMovesOn) {
    Listener listener;
    StreamSocket s;
    ASSERT_TRUE(ConnectTo(s, listener.Port()));
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    NodeQueue q;
    const size_t n = 48u << 10;  // within what the peer's receive queue holds unread
    unsigned char* p = q.Append(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>('a' + i % 23);
    const std::string sent(reinterpret_cast<const char*>(p), n);
    size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done < n && std::chrono::steady_clock::now() < until) {
        IoSlice v[4];
        const size_t count = q.Gather(q.Begin() + done, q.End(), v, 4);
        const long w = s.SendPinned(v, count);
        ASSERT_TRUE(w >= 0 || w == StreamSocket::kAgain);
        if (w > 0)
            done += static_cast<size_t>(w);
        else
            s.Wait(false, true, 100);
    }
    ASSERT_EQ(done, n);
    s.Close();
    q.Retire();
    q.ReleaseTo(q.End());
    for (int i = 0; i < 40; ++i) {
        std::memset(q.Append(n), 'Z', n);
        q.ReleaseTo(q.End());
    }
    std::string got;
    char buf[8192];
    for (ssize_t r; (r = ::read(peer, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(r));
    ::close(peer);
    EXPECT_EQ(got.size(), n);
    EXPECT_TRUE(got == sent) << "the peer read bytes written after the send";
}

}  // namespace
