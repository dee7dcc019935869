#include "utilif/StreamSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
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
    for (int& p : pipe_) {
        if (p >= 0)
            ::close(p);
        p = -1;
    }
    piped_ = 0;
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

long StreamSocket::SendPinned(const IoSlice* slices, size_t count) {
    if (pinnedOff_)
        return SendV(slices, count);
    if (pipe_[0] < 0) {
        if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
            pipe_[0] = pipe_[1] = -1;
            pinnedOff_ = true;
            return SendV(slices, count);
        }
        // A larger pipe takes more in one step (the system's limit applies).
        ::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    }
    if (piped_ == 0) {
        // References to the pages go into the pipe; the bytes are not copied.
        iovec iov[IOV_MAX];
        const size_t n = count < IOV_MAX ? count : IOV_MAX;
        for (size_t i = 0; i < n; ++i)
            iov[i] = {const_cast<void*>(slices[i].data), slices[i].size};
        const ssize_t got = ::vmsplice(pipe_[1], iov, n, SPLICE_F_NONBLOCK);
        if (got <= 0) {
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                pinnedOff_ = true;
                return SendV(slices, count);
            }
            return kAgain;
        }
        piped_ = static_cast<size_t>(got);
    }
    // A peer that has gone raises SIGPIPE on this path (no MSG_NOSIGNAL here), also when
    // part was written: it is held back in this thread and taken off again, so the
    // hosting process never sees it.
    sigset_t pipeSig, old;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
    const ssize_t w =
        ::splice(pipe_[0], nullptr, fd_, nullptr, piped_, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    const int err = errno;
    if (w < static_cast<ssize_t>(piped_) && !sigismember(&old, SIGPIPE)) {
        sigset_t pending;
        const timespec now{0, 0};
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE))
            sigtimedwait(&pipeSig, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (w < 0 && (err == EINVAL || err == ENOSYS || err == EPERM || err == EOPNOTSUPP)) {
        // This socket takes no spliced pages: nothing of the pipe reached it, so the
        // same bytes go by copy from now on.
        for (int& p : pipe_) {
            ::close(p);
            p = -1;
        }
        piped_ = 0;
        pinnedOff_ = true;
        return SendV(slices, count);
    }
    errno = err;
    if (w > 0)
        piped_ -= static_cast<size_t>(w);
    return Result(w);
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
