#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "utilif/FdIo.h"

namespace halden_orvane {
namespace {

// Calls put until all n bytes are out, again after an interruption or a short count.
template <typename Put>
bool PutAll(const void* data, size_t n, Put put) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = put(p, n);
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

bool WriteFully(int fd, const void* data, size_t n) {
    return PutAll(data, n, [fd](const char* p, size_t k) { return ::write(fd, p, k); });
}

bool SendFully(int fd, const void* data, size_t n) {
    return PutAll(data, n,
                  [fd](const char* p, size_t k) { return ::send(fd, p, k, MSG_NOSIGNAL); });
}

bool ReadToEnd(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace halden_orvane
