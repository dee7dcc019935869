#include "utilif/HttpClientSocket.h"

#include <fcntl.h>

namespace halden_orvane {

bool HttpClientKeepSocketPrivate(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace halden_orvane
