#include "platform/posix/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Fills addr from $NOTIFY_SOCKET: a path, or an abstract name written with a leading '@'.
int NotifyAddress(sockaddr_un& addr, socklen_t& len) {
    const char* name = getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return ENOENT;
    size_t n = strlen(name);
    if ((name[0] != '/' && name[0] != '@') || n < 2)
        return EAFNOSUPPORT;
    if (n >= sizeof(addr.sun_path))
        return ENAMETOOLONG;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name, n);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    // An abstract name's length is exact; a path carries its terminating NUL.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '/' ? 1 : 0));
    return 0;
}

}  // namespace

int SvcNotifyCheck() {
    sockaddr_un addr;
    socklen_t len = 0;
    int err = NotifyAddress(addr, len);
    return err == ENOENT ? 0 : err;
}

int SvcNotify(const std::string& state) {
    sockaddr_un addr;
    socklen_t len = 0;
    int err = NotifyAddress(addr, len);
    if (err == ENOENT)
        return 0;
    if (err)
        return -err;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), len);
    int rc = sent == static_cast<ssize_t>(state.size()) ? 1 : (sent < 0 ? -errno : -EMSGSIZE);
    close(fd);
    return rc;
}
