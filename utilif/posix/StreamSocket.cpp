#include "utilif/StreamSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "utilif/IpEndPoint.h"

namespace halden_orvane {

namespace {
long Result(ssize_t n) {
    if (n >= 0)
        return static_cast<long>(n);
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? StreamSocket::kAgain : -1;
}
}  // namespace

StreamSocket::~StreamSocket() {
    Close();
}

void StreamSocket::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool StreamSocket::Connect(const IpEndPoint& to, int timeoutMs, const char*& step,
                           std::string& error) {
    Close();
    sockaddr_storage ss{};
    const socklen_t sl = to.ToSockaddr(ss);
    if (sl == 0) {
        step = "address";
        error = "not a numeric address and port";
        return false;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        step = "socket";
        error = strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    step = "connect";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 && errno != EINPROGRESS) {
        error = strerror(errno);
        ::close(fd);
        return false;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    if (::poll(&pfd, 1, timeoutMs) <= 0) {
        err = ETIMEDOUT;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) {
        err = errno;
    }
    if (err != 0) {
        error = strerror(err);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

long StreamSocket::Send(const void* data, size_t n) {
    // MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE in the hosting process.
    return Result(::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long StreamSocket::SendV(const IoSlice* slices, size_t count) {
    iovec iov[IOV_MAX];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count < IOV_MAX ? count : IOV_MAX;
    for (size_t i = 0; i < msg.msg_iovlen; ++i)
        iov[i] = {const_cast<void*>(slices[i].data), slices[i].size};
    return Result(::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long StreamSocket::Recv(void* data, size_t n) {
    return Result(::recv(fd_, data, n, MSG_DONTWAIT));
}

int StreamSocket::Wait(bool read, bool write, int timeoutMs) {
    pollfd pfd{fd_, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    const int n = ::poll(&pfd, 1, timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    return n > 0 ? 1 : 0;
}

}  // namespace halden_orvane
