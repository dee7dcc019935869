#include "posix/NamedObject.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace IPCS {

namespace {

constexpr mode_t kObjectMode = 0660;
// Where the system keeps shared-memory objects as files.
constexpr const char* kShmDir = "/dev/shm";

// Keeps a name to the characters a shared-memory name may hold.
void AppendSafe(std::string& out, const char* text) {
    for (const char* p = text; *p; ++p) {
        out += (*p == '/' || *p == '\\') ? '_' : *p;
    }
}

}  // namespace

std::string PosixObjectName(const char* name) {
    if (name == nullptr) {
        return "";
    }
    static const char* const kPrefixes[] = {"Global\\", "Local\\"};
    for (const char* prefix : kPrefixes) {
        size_t n = strlen(prefix);
        if (strncmp(name, prefix, n) == 0) {
            name += n;
            break;
        }
    }
    if (*name == '\0') {
        return "";
    }
    // Read once: objects a process already holds must keep their names.
    static const std::string prefix = [] {
        std::string p = "/";
        const char* ns = getenv("ORV_IPCS_NAMESPACE");
        if (ns != nullptr && *ns != '\0') {
            AppendSafe(p, ns);
            p += '.';
        }
        return p;
    }();
    std::string out = prefix;
    AppendSafe(out, name);
    return out;
}

int OpenNamedObject(const char* name, bool create) {
    std::string posix = PosixObjectName(name);
    if (posix.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Most opens find the object already there; only a missing one is created.
    int fd = shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, kObjectMode);
    if (fd >= 0 || errno != ENOENT || !create) {
        return fd;
    }
    fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
    if (fd >= 0) {
        // The umask may have taken group rights away; peers of the group need them.
        if (fchmod(fd, kObjectMode) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    // Created by someone else in the meantime.
    return errno == EEXIST ? shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, kObjectMode) : -1;
}

void* MapNamedObject(const char* name, size_t size, bool* map_failed) {
    *map_failed = false;
    int fd = OpenNamedObject(name);
    if (fd < 0) {
        return nullptr;
    }
    // Growing to the same size is harmless when several openers race, and it
    // also repairs an object whose creator died before sizing it.
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    close(fd);
    if (mem == MAP_FAILED) {
        *map_failed = true;
        errno = err;
        return nullptr;
    }
    return mem;
}

void* MapPublishedObject(const char* name, size_t size, bool (*init)(void* mem), bool* map_failed) {
    *map_failed = false;
    std::string posix = PosixObjectName(name);
    if (posix.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, kObjectMode);
        if (fd >= 0) {
            struct stat st;
            void* mem = MAP_FAILED;
            if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= size) {
                mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            } else {
                errno = EINVAL;  // published objects always have their size
            }
            int err = errno;
            close(fd);
            errno = err;
            *map_failed = mem == MAP_FAILED;
            return mem == MAP_FAILED ? nullptr : mem;
        }
        if (errno != ENOENT) {
            return nullptr;
        }
        std::string temp =
            posix + ".new" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
        fd = shm_open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
        if (fd < 0) {
            return nullptr;
        }
        void* mem = MAP_FAILED;
        if (fchmod(fd, kObjectMode) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0) {
            mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        close(fd);
        bool ready = mem != MAP_FAILED && init(mem);
        std::string from = std::string(kShmDir) + temp, to = std::string(kShmDir) + posix;
        int linked = ready ? link(from.c_str(), to.c_str()) : -1;
        int err = errno;
        shm_unlink(temp.c_str());
        if (linked == 0) {
            return mem;
        }
        if (mem != MAP_FAILED) {
            munmap(mem, size);
        }
        errno = err;
        if (!ready || err != EEXIST) {
            return nullptr;
        }
        // Published by someone else meanwhile: use theirs.
    }
    errno = EAGAIN;
    return nullptr;
}

void UnlinkNamedObject(const char* name) {
    std::string posix = PosixObjectName(name);
    if (!posix.empty()) {
        shm_unlink(posix.c_str());
    }
}

}  // namespace IPCS
