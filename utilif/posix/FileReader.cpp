#include "utilif/FileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halden_orvane {

FileReader::~FileReader() {
    Close();
}

bool FileReader::Open(const std::string& path, bool regularOnly) {
    Close();
    // Non-blocking for the check only, so that a FIFO is refused instead of waiting for
    // a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
    if (fd < 0)
        return false;
    if (regularOnly) {
        struct stat st {};
        const bool queried = ::fstat(fd, &st) == 0;
        if (!queried || !S_ISREG(st.st_mode)) {
            const int err = queried ? EINVAL : errno;
            ::close(fd);
            errno = err;
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd_ = fd;
    return true;
}

long FileReader::Read(void* buf, size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd_, buf, n);
        if (r >= 0 || errno != EINTR)
            return static_cast<long>(r);
    }
}

void FileReader::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace halden_orvane
