#include "posix/RobustLock.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "posix/NamedObject.h"

namespace IPCS {

namespace {

// The object: a mark that says it was initialised by this code, the mutex,
// and a few bytes for whoever uses the lock.
constexpr uint32_t kLockMagic = 0x4c565230;  // "0RVL"
struct LockObject {
    uint32_t magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
    unsigned char extra[ROBUST_LOCK_EXTRA];
};
static_assert(sizeof(LockObject) <= 64);
constexpr size_t kObjectSize = 64;

bool InitLockObject(void* mem) {
    auto* obj = static_cast<LockObject*>(mem);
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&obj->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    obj->magic = kLockMagic;
    return ok;
}

pid_t ThisThread() {
    static thread_local pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid;
}

// After the holder ended: the lock is ours, and its state is whatever the
// holder left, which its users must expect anyway.
int Taken(RobustLock& lock, int rc) {
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(lock.mutex);
        rc = 0;
    }
    if (rc != 0) {
        errno = rc == EBUSY ? ETIMEDOUT : rc;
        return -1;
    }
    lock.holder.store(ThisThread());
    return 0;
}

}  // namespace

RobustLock* OpenRobustLock(const char* name) {
    static std::mutex mapsMutex;
    // Never destroyed: see RobustLock.
    static auto* maps = new std::map<std::string, RobustLock*>;
    std::string key = PosixObjectName(name);
    std::lock_guard<std::mutex> guard(mapsMutex);
    auto it = maps->find(key);
    if (it != maps->end()) {
        return it->second;
    }
    bool map_failed = false;
    void* mem = MapPublishedObject(name, kObjectSize, InitLockObject, &map_failed);
    if (mem == nullptr) {
        return nullptr;
    }
    auto* obj = static_cast<LockObject*>(mem);
    if (obj->magic != kLockMagic) {
        // Not a lock of ours (an event of the same name, say).
        munmap(mem, kObjectSize);
        errno = EINVAL;
        return nullptr;
    }
    auto* lock = new RobustLock;
    lock->mutex = &obj->mutex;
    lock->extra = obj->extra;
    (*maps)[key] = lock;
    return lock;
}

int TakeRobustLock(RobustLock& lock, bool limited, unsigned long long ms) {
    if (!limited) {
        return Taken(lock, pthread_mutex_lock(lock.mutex));
    }
    if (ms == 0) {
        return Taken(lock, pthread_mutex_trylock(lock.mutex));
    }
    // Limits beyond a few years are as good as none and must not overflow.
    const unsigned long long max_ms = 100000000000ull;
    if (ms > max_ms) {
        ms = max_ms;
    }
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer takes a lock from a dead holder into account only
    // when plain or trying takes return it, not timed ones: try until the limit.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const unsigned long long end_ms = static_cast<unsigned long long>(until.tv_sec) * 1000 +
                                      static_cast<unsigned long long>(until.tv_nsec) / 1000000 + ms;
    for (;;) {
        int rc = pthread_mutex_trylock(lock.mutex);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (rc != EBUSY || static_cast<unsigned long long>(now.tv_sec) * 1000 +
                                   static_cast<unsigned long long>(now.tv_nsec) / 1000000 >=
                               end_ms) {
            return Taken(lock, rc);
        }
        usleep(1000);
    }
#endif
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return Taken(lock, pthread_mutex_timedlock(lock.mutex, &deadline));
}

int GiveRobustLock(RobustLock& lock) {
    pid_t self = ThisThread();
    if (lock.holder.load() == self) {
        lock.holder.store(0);
        return pthread_mutex_unlock(lock.mutex) == 0 ? 0 : -1;
    }
    // Not ours: free already (a signal on a signalled event stays one), or
    // held by someone else, whom only their own release can free.
    int rc = pthread_mutex_trylock(lock.mutex);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(lock.mutex);
        rc = 0;
    }
    if (rc != 0) {
        return -1;
    }
    pthread_mutex_unlock(lock.mutex);
    return 0;
}

}  // namespace IPCS
