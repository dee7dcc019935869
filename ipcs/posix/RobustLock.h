// Host-wide locks on process-shared robust mutexes. The kernel marks a mutex
// whose holding thread has ended, however it ended, and hands it to the next
// taker, so a dead holder never keeps a lock and a live one always does,
// whatever pid namespace either runs in and however process ids are reused.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace IPCS {

// A lock as this process has it mapped. Mappings are kept for the life of the
// process: the C library links the robust mutexes a thread holds through the
// mutexes themselves, so one unmapped while held would corrupt that list.
struct RobustLock {
    pthread_mutex_t* mutex = nullptr;
    void* extra = nullptr;         // the object's bytes beyond the mutex
    std::atomic<pid_t> holder{0};  // thread of this process holding it, 0 if none
};

// Size of the bytes at RobustLock::extra.
constexpr size_t ROBUST_LOCK_EXTRA = 16;

// The lock named `name` (opened, or created and initialised unlocked before
// anyone can see it); nullptr with errno set on failure.
RobustLock* OpenRobustLock(const char* name);

// Takes the lock: without limit, or within `ms` milliseconds (0 only tries).
// A lock whose holder has ended is taken. 0 when taken, -1 otherwise (errno
// ETIMEDOUT when the limit passed).
int TakeRobustLock(RobustLock& lock, bool limited, unsigned long long ms);

// Gives the lock back when this thread holds it; a lock nobody holds stays
// free. -1 when another thread or process holds it.
int GiveRobustLock(RobustLock& lock);

}  // namespace IPCS
