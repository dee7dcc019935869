#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "utilif/FdIo.h"

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 31 + i / 997);
    return s;
}

// Far more than the socket buffer holds: the writes come back short and the rest is
// sent until every byte has arrived, in order.
TEST(FdIo, WritesAndSendsEverything) {
    const std::string text = Pattern(3 * 1024 * 1024 + 5);
    for (bool send : {false, true}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string got;
        std::thread reader([&] { halden_orvane::ReadToEnd(sv[1], got); });
        const bool ok = send ? halden_orvane::SendFully(sv[0], text.data(), text.size())
                             : halden_orvane::WriteFully(sv[0], text.data(), text.size());
        ::close(sv[0]);
        reader.join();
        ::close(sv[1]);
        EXPECT_TRUE(ok) << "send " << send;
        EXPECT_EQ(got.size(), text.size()) << "send " << send;
        EXPECT_TRUE(got == text) << "send " << send;
    }
}

// A peer that has gone is an error the caller sees (EPIPE), not a signal that ends the
// process.
TEST(FdIo, SendToAClosedPeerFailsWithoutSignal) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    // SIGPIPE at its default action, so that a write that raised it would end the test.
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    errno = 0;
    EXPECT_FALSE(halden_orvane::SendFully(sv[0], "abc", 3));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &old, nullptr);
    ::close(sv[0]);
    EXPECT_FALSE(halden_orvane::WriteFully(-1, "abc", 3));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
