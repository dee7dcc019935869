// An event is one 32-bit word in a small shared-memory object, waited on with
// a shared futex. A word rather than a process-shared condition variable: a
// process killed while waiting on a shared condition variable can leave it
// unusable for the others, whereas the kernel forgets a dead futex waiter.
// A second word counts the waiters, so that a signal nobody waits for costs no
// system call.
//
// An event created signalled is a lock, and is one: a process-shared robust
// mutex (posix/RobustLock), taken by wait and given back by signal. The kernel
// itself tells the next taker that a holder has ended, so no process id is
// ever judged alive or dead here.
#include "Semaphore.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>

#include "posix/NamedObject.h"
#include "posix/RobustLock.h"

namespace IPCS {

namespace {

constexpr uint32_t kFresh = 0;
constexpr uint32_t kSignalled = 0x40000000u;
constexpr uint32_t kClear = 0x20000000u;
constexpr size_t kObjectSize = 64;

using Clock = std::chrono::steady_clock;

// False when the wait itself failed (not for a time-out, a wake-up or a word
// that had already changed).
bool FutexWait(uint32_t* word, uint32_t expected, long long ms) {
    timespec ts{};
    timespec* limit = nullptr;
    if (ms >= 0) {
        ts.tv_sec = static_cast<time_t>(ms / 1000);
        ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
        limit = &ts;
    }
    if (syscall(SYS_futex, word, FUTEX_WAIT, expected, limit, nullptr, 0) == 0) {
        return true;
    }
    return errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR;
}

// Every waiter is woken: the ones that lose the race sleep again, and a signal
// can never be lost to a waiter that died after being chosen.
void FutexWakeAll(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

Semaphore::Semaphore(const char* name, int init_state)
    : name_(name ? name : ""), init_state_(init_state) {}

Semaphore::~Semaphore() {
    destory();
}

int Semaphore::open(const char* failure_text) {
    if (word_ != nullptr || lock_ != nullptr) {
        return 0;
    }
    if (init_state_ == 1) {
        lock_ = OpenRobustLock(name_.c_str());
        if (lock_ == nullptr) {
            printf(failure_text, static_cast<unsigned long>(errno));
            return -1;
        }
        return 0;
    }
    bool map_failed = false;
    void* mem = MapNamedObject(name_.c_str(), kObjectSize, &map_failed);
    if (mem == nullptr) {
        printf(failure_text, static_cast<unsigned long>(errno));
        return -1;
    }
    word_ = static_cast<uint32_t*>(mem);
    // Whoever comes first sets the initial state, creator or not, so an object
    // whose creator died before initialising it still starts out right.
    uint32_t fresh = kFresh;
    std::atomic_ref<uint32_t>(*word_).compare_exchange_strong(fresh, kClear);
    return 0;
}

int Semaphore::create() {
    return open("create event failed, %lu\n");
}

int Semaphore::get() {
    return open("get event failed, %lu\n");
}

int Semaphore::wait() {
    return wait_until(false, 0);
}

int Semaphore::wait(int seconds) {
    return wait_until(true, seconds > 0 ? static_cast<unsigned long long>(seconds) * 1000 : 0);
}

int Semaphore::wait_ms(unsigned long long ms) {
    return wait_until(true, ms);
}

int Semaphore::wait_until(bool limited, unsigned long long ms) {
    if (lock_ != nullptr) {
        if (TakeRobustLock(*lock_, limited, ms) == 0) {
            return 0;
        }
        if (errno != ETIMEDOUT) {
            printf("event wait error:%lu\n", static_cast<unsigned long>(errno));
        }
        return -1;
    }
    if (word_ == nullptr) {
        return -1;
    }
    std::atomic_ref<uint32_t> word(*word_);
    // Limits beyond a few years are as good as none and must not overflow.
    const unsigned long long max_ms = 100000000000ull;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(ms < max_ms ? ms : max_ms));
    for (;;) {
        uint32_t v = word.load();
        if (v == kSignalled) {
            if (word.compare_exchange_strong(v, kClear)) {
                return 0;
            }
            continue;
        }
        long long slice = -1;
        if (limited) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                return -1;
            }
            slice = left;
        }
        std::atomic_ref<uint32_t> waiters(word_[1]);
        waiters.fetch_add(1);
        // Checked again after counting ourselves in: a signal stored before
        // the count rose would otherwise wake nobody.
        bool ok = word.load() != v || FutexWait(word_, v, slice);
        waiters.fetch_sub(1);
        if (!ok) {
            printf("event wait error:%lu\n", static_cast<unsigned long>(errno));
            return -1;
        }
    }
}

int Semaphore::signal() {
    if (lock_ != nullptr) {
        return GiveRobustLock(*lock_);
    }
    if (word_ == nullptr) {
        return -1;
    }
    std::atomic_ref<uint32_t>(*word_).store(kSignalled);
    // Both are sequentially consistent: either a waiter sees the signal before
    // it sleeps, or it is counted here and woken.
    if (std::atomic_ref<uint32_t>(word_[1]).load() != 0) {
        FutexWakeAll(word_);
    }
    return 0;
}

void Semaphore::destory() {
    if (word_ != nullptr) {
        munmap(word_, kObjectSize);
        word_ = nullptr;
    }
    // A lock's mapping stays for the life of the process (posix/RobustLock).
    lock_ = nullptr;
}

}  // namespace IPCS
