// A named automatic-reset event shared by every process of the host: `wait`
// takes the signal, `signal` sets it, and a signal on a signalled event stays
// one signal. Created signalled (flag 1) it serves as a lock and is one: the
// thread that took it gives it back with signal (a signal from anyone else
// while it is held fails), and a lock whose holding thread or process has
// ended is handed to the next waiter.
#pragma once

#include <cstdint>
#include <string>

#include "ipcs_api.h"

namespace IPCS {

struct RobustLock;

class IPCS_API Semaphore {
  public:
    // `init_state` 1 creates the event signalled and makes it a lock.
    explicit Semaphore(const char* name, int init_state = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Opens the event if it exists, else creates it; 0 on success, -1 on failure.
    int create();
    // Same as create().
    int get();
    // Waits without limit; 0 once signalled, -1 on failure or without handle.
    int wait();
    // Waits at most `seconds`; 0 once signalled, -1 when the limit passes.
    int wait(int seconds);
    // Waits at most `ms` milliseconds (0 only takes a pending signal).
    int wait_ms(unsigned long long ms);
    // Sets the event; 0 on success, -1 without handle (or, for a lock, when
    // another thread holds it).
    int signal();
    // Closes the handle.
    void destory();

    const std::string& name() const { return name_; }

  private:
    int open(const char* failure_text);
    int wait_until(bool limited, unsigned long long ms);

    std::string name_;
    int init_state_;
    uint32_t* word_ = nullptr;    // an event's shared state word (the handle)
    RobustLock* lock_ = nullptr;  // a lock's shared mutex (the handle)
};

}  // namespace IPCS
