// The lock is an open-file-description record lock over the whole file: it belongs to the
// open file (not the process), dies with the last descriptor, and unlike flock it can be
// queried (F_OFD_GETLK) without being taken, so a probe never competes with a holder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utilif/FileLock.h"

namespace halden_orvane {
namespace {

struct flock WholeFile(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {}
FileLock::~FileLock() {
    unlock();
}

bool FileLock::try_lock() {
    return Take(false);
}

bool FileLock::lock() {
    return Take(true);
}

bool FileLock::Take(bool wait) {
    errno_ = 0;
    if (fd_ >= 0)
        return true;
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        errno_ = errno;
        return false;
    }
    struct flock fl = WholeFile(F_WRLCK);
    int r;
    while ((r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl)) != 0 && wait && errno == EINTR) {
    }
    if (r != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void FileLock::unlock() {
    if (fd_ < 0)
        return;
    struct flock fl = WholeFile(F_UNLCK);
    fcntl(fd_, F_OFD_SETLK, &fl);
    ::close(fd_);
    fd_ = -1;
}

bool FileLock::IsLocked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Asks whether a write lock could be placed; a holder anywhere (this process included,
    // through another open) is reported, and nothing is ever taken.
    struct flock fl = WholeFile(F_WRLCK);
    bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

}  // namespace halden_orvane
