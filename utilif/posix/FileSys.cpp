#include "utilif/FileSys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "utilif/FdIo.h"

namespace halden_orvane {
namespace {

std::string DirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename durable; a failure here leaves the new file in place, so it is not
// reported (the caller could do nothing better than the old file now being gone).
void SyncDir(const std::string& path) {
    const int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// A temporary of its own next to path, made with O_EXCL so that the umask applies to
// mode as it does for the fixed name.
int OpenUniqueTemp(const std::string& path, mode_t mode, std::string& tmp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

bool AtomicReplace(const std::string& path, std::string_view text, const ReplaceOptions& options) {
    mode_t mode = static_cast<mode_t>(options.mode) & 07777;
    struct stat st {};
    if (options.keepMode && ::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    std::string tmp = path + ".tmp";
    const int fd = options.uniqueTemp
                       ? OpenUniqueTemp(path, mode, tmp)
                       : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = (!options.exactMode || ::fchmod(fd, mode) == 0) &&
              WriteFully(fd, text.data(), text.size()) && (!options.sync || ::fsync(fd) == 0);
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    if (options.sync)
        SyncDir(path);
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool whole = ReadToEnd(fd, out);
    const int err = errno;
    ::close(fd);
    errno = err;
    return whole;
}

bool ListDir(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..")
            names.emplace_back(n);
    }
    ::closedir(d);
    return true;
}

FileKind KindOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FileKind::Missing;
    if (S_ISREG(st.st_mode))
        return FileKind::Regular;
    return S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Other;
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

int StdoutFd() {
    return STDOUT_FILENO;
}
int StderrFd() {
    return STDERR_FILENO;
}

int OpenAppend(const std::string& path, int mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

int CreateTruncated(const std::string& path, int mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

int CreateAppend(const std::string& path, int mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

int OpenAppendExisting(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

int OpenRead(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int OpenReadWrite(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

long long ReadAt(int fd, void* buf, size_t n, uint64_t offset) {
    ssize_t got;
    do
        got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

bool TruncateFd(int fd, uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool CloseFd(int fd) {
    return ::close(fd) == 0;
}

bool FdSize(int fd, long long& size, bool& regular) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    size = static_cast<long long>(st.st_size);
    regular = S_ISREG(st.st_mode);
    return true;
}

}  // namespace halden_orvane
