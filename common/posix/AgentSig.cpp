#include "common/AgentSig.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utilif/FdIo.h"
#include "utilif/Logger.h"
#include "utilif/Path.h"

namespace {

// A socket address for path. Paths longer than sun_path (deep installation roots) are
// reached through the directory's /proc/self/fd entry, which stays open as long as this.
struct UnixAddr {
    sockaddr_un sa{};
    int dirFd = -1;
    ~UnixAddr() {
        if (dirFd >= 0)
            ::close(dirFd);
    }
    bool Set(const std::string& path) {
        sa.sun_family = AF_UNIX;
        if (path.size() < sizeof(sa.sun_path)) {
            std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
            return true;
        }
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return false;
        const int n = std::snprintf(sa.sun_path, sizeof(sa.sun_path), "/proc/self/fd/%d/%s", dirFd,
                                    path.c_str() + slash + 1);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(sa.sun_path)) {
            errno = ENAMETOOLONG;
            return false;
        }
        return true;
    }
    const sockaddr* Ptr() const { return reinterpret_cast<const sockaddr*>(&sa); }
};

}  // namespace

struct AgentSig::Impl {
    explicit Impl(std::string n) : name(std::move(n)) {}
    bool Open();
    void Close();
    // Waits until fd is readable or the wake-up fires; false on wake-up, error or time-out.
    bool WaitReadable(int fd, int timeoutMs);
    int ReadCode(int fd);

    std::string name;
    int listenFd = -1;
    int wakeFd = -1;  // eventfd; stays signalled once woken
    bool bound = false;
};

bool AgentSig::SendSig(const std::string& name, _AGENT_SIG sig) {
    UnixAddr addr;
    if (!addr.Set(name))
        return false;
    // Non-blocking: when the agent holds its socket but accepts nothing (hung, stopped) and
    // its queue is full, connect fails with EAGAIN at once instead of waiting for good, so
    // the sender's own retry budget decides how long a command may take.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = ::connect(fd, addr.Ptr(), sizeof(addr.sa));
    } while (rc < 0 && errno == EINTR);
    bool ok = false;
    if (rc == 0) {
        unsigned char msg[kCodeSize];
        EncodeCode(sig, msg);
        ok = halden_orvane::SendFully(fd, msg, sizeof(msg));
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

AgentSig::AgentSig(std::string name) : impl_(std::make_unique<Impl>(std::move(name))) {
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AgentSig::~AgentSig() {
    impl_->Close();
    if (impl_->wakeFd >= 0)
        ::close(impl_->wakeFd);
}

void AgentSig::Wakeup() {
    const uint64_t one = 1;
    if (impl_->wakeFd >= 0 && ::write(impl_->wakeFd, &one, sizeof(one)) < 0) {
        // The counter can only be full after 2^64-1 wake-ups; it is still signalled then.
    }
}

bool AgentSig::IsWoken() const {
    if (impl_->wakeFd < 0)
        return false;
    pollfd p{impl_->wakeFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

bool AgentSig::Impl::Open() {
    if (wakeFd < 0)
        return false;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash > 0)
        halden_orvane::Path::MakeDirs(name.substr(0, slash), 0755);

    // A socket left by an earlier run is ours to replace; anything else at the path is not.
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        ::unlink(name.c_str());
    }

    // The socket is bound in a directory only this user can enter, narrowed to 0600
    // there and then renamed to its name: it never exists under that name with the
    // mode the process's umask would give it. Peers are checked by credentials too.
    std::string dir = name + ".XXXXXX";
    if (!::mkdtemp(dir.data()))
        return false;
    const std::string staged = dir + "/s";
    UnixAddr addr;
    const int fd =
        addr.Set(staged) ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    const bool ok = fd >= 0 && ::bind(fd, addr.Ptr(), sizeof(addr.sa)) == 0 &&
                    ::chmod(staged.c_str(), 0600) == 0 && ::listen(fd, 16) == 0 &&
                    ::rename(staged.c_str(), name.c_str()) == 0;
    const int saved = errno;
    ::unlink(staged.c_str());
    ::rmdir(dir.c_str());
    if (!ok) {
        if (fd >= 0)
            ::close(fd);
        errno = saved;
        return false;
    }
    listenFd = fd;
    bound = true;
    return true;
}

void AgentSig::Impl::Close() {
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
    if (bound) {
        ::unlink(name.c_str());
        bound = false;
    }
}

bool AgentSig::Impl::WaitReadable(int fd, int timeoutMs) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(p, 2, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (p[1].revents) {
            errno = EINTR;
            return false;
        }
        return true;
    }
}

int AgentSig::Impl::ReadCode(int fd) {
    unsigned char b[kCodeSize];
    size_t got = 0;
    while (got < sizeof(b)) {
        if (!WaitReadable(fd, kReadTimeoutMs))
            return 0;
        const ssize_t r = ::recv(fd, b + got, sizeof(b) - got, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r < 0)
            return 0;
        if (r == 0) {
            errno = ENODATA;
            return 0;
        }
        got += static_cast<size_t>(r);
    }
    return DecodeCode(b);
}

int AgentSig::Receive() {
    if (IsWoken()) {
        errno = EINTR;
        return 0;
    }
    if (impl_->listenFd < 0 && !impl_->Open())
        return 0;
    for (;;) {
        if (!impl_->WaitReadable(impl_->listenFd, -1))
            return 0;
        const int c = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            return 0;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != ::geteuid())) {
            // The code is read and dropped before the close: closing first would make
            // the sender's write fail or not depending on who is faster.
            impl_->ReadCode(c);
            ORV_CORE_LOG(halden_orvane::LOG_WARN,
                         "control channel: command refused from pid %d uid %u (not root nor "
                         "uid %u)",
                         static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                         static_cast<unsigned>(::geteuid()));
            ::close(c);
            continue;
        }
        const int code = impl_->ReadCode(c);
        const int saved = errno;
        ::close(c);
        errno = saved;
        return code;
    }
}
