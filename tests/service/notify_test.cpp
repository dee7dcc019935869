// The notify protocol's sending side against sockets of the test's own.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "platform/posix/ServiceNotify.h"

namespace {

// Binds a datagram socket at a path or, with a leading '@', an abstract name.
int BindDgram(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@')
        a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                           (name[0] == '@' ? 0 : 1));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
        return {};
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class NotifyTest : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
    orvtest::AgentRoot tmp_{{}};
};

TEST_F(NotifyTest, DeliversStateLinesToPathAndAbstractSockets) {
    const std::string names[] = {tmp_.Dir() + "/notify.sock",
                                 "@orv-notify-test-" + std::to_string(getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        int fd = BindDgram(name);
        ASSERT_GE(fd, 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_EQ(SvcNotifyCheck(), 0);
        EXPECT_EQ(SvcNotify("READY=1\nSTATUS=running"), 1);
        EXPECT_EQ(Receive(fd), "READY=1\nSTATUS=running");
        close(fd);
    }
}

TEST_F(NotifyTest, AddressesThatCannotBeUsed) {
    struct Case {
        std::string value;
        int check;  // SvcNotifyCheck
        int sent;   // SvcNotify, 0 when not asked for, else -errno
    } cases[] = {
        {"", 0, 0},
        {"relative/notify.sock", EAFNOSUPPORT, -EAFNOSUPPORT},
        {"@", EAFNOSUPPORT, -EAFNOSUPPORT},
        {"/" + std::string(200, 'x'), ENAMETOOLONG, -ENAMETOOLONG},
        {tmp_.Dir() + "/nobody-listens.sock", 0, -ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.value.empty())
            unsetenv("NOTIFY_SOCKET");
        else
            setenv("NOTIFY_SOCKET", c.value.c_str(), 1);
        EXPECT_EQ(SvcNotifyCheck(), c.check);
        EXPECT_EQ(SvcNotify("STOPPING=1"), c.sent);
    }
}

}  // namespace
