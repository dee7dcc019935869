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

bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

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
        const uint32_t v = static_cast<uint32_t>(sig);
        const unsigned char msg[4] = {
            static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        ok = WriteAll(fd, msg, sizeof(msg));
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

int AgentSig::ReceiveSig(const std::string& name) {
    AgentSig end(name);
    return end.Receive();
}

AgentSig::AgentSig(std::string name) : m_name(std::move(name)) {
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AgentSig::~AgentSig() {
    Close();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void AgentSig::Wakeup() {
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof(one)) < 0) {
        // The counter can only be full after 2^64-1 wake-ups; it is still signalled then.
    }
}

bool AgentSig::IsWoken() const {
    if (m_wakeFd < 0)
        return false;
    pollfd p{m_wakeFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

bool AgentSig::Open() {
    if (m_wakeFd < 0)
        return false;
    const size_t slash = m_name.rfind('/');
    if (slash != std::string::npos && slash > 0)
        halden_orvane::Path::MakeDirs(m_name.substr(0, slash), 0755);

    // A socket left by an earlier run is ours to replace; anything else at the path is not.
    struct stat st {};
    if (::lstat(m_name.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        ::unlink(m_name.c_str());
    }

    // The socket is bound in a directory only this user can enter, narrowed to 0600
    // there and then renamed to its name: it never exists under that name with the
    // mode the process's umask would give it. Peers are checked by credentials too.
    std::string dir = m_name + ".XXXXXX";
    if (!::mkdtemp(dir.data()))
        return false;
    const std::string staged = dir + "/s";
    UnixAddr addr;
    const int fd =
        addr.Set(staged) ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    const bool ok = fd >= 0 && ::bind(fd, addr.Ptr(), sizeof(addr.sa)) == 0 &&
                    ::chmod(staged.c_str(), 0600) == 0 && ::listen(fd, 16) == 0 &&
                    ::rename(staged.c_str(), m_name.c_str()) == 0;
    const int saved = errno;
    ::unlink(staged.c_str());
    ::rmdir(dir.c_str());
    if (!ok) {
        if (fd >= 0)
            ::close(fd);
        errno = saved;
        return false;
    }
    m_listenFd = fd;
    m_bound = true;
    return true;
}

void AgentSig::Close() {
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    if (m_bound) {
        ::unlink(m_name.c_str());
        m_bound = false;
    }
}

bool AgentSig::WaitReadable(int fd, int timeoutMs) {
    pollfd p[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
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

int AgentSig::ReadCode(int fd) {
    unsigned char b[4];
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
    const uint32_t v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return static_cast<int32_t>(v);
}

int AgentSig::Receive() {
    if (IsWoken()) {
        errno = EINTR;
        return 0;
    }
    if (m_listenFd < 0 && !Open())
        return 0;
    for (;;) {
        if (!WaitReadable(m_listenFd, -1))
            return 0;
        const int c = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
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
            ReadCode(c);
            ORV_CORE_LOG(halden_orvane::LOG_WARN,
                         "control channel: command refused from pid %d uid %u (not root nor "
                         "uid %u)",
                         static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                         static_cast<unsigned>(::geteuid()));
            ::close(c);
            continue;
        }
        const int code = ReadCode(c);
        const int saved = errno;
        ::close(c);
        errno = saved;
        return code;
    }
}
