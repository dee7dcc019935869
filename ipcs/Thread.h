// A thread object: derive, override run(), start() runs it on its own thread.
#pragma once

#include <atomic>
#include <thread>

#include "ipcs_api.h"

namespace IPCS {

class IPCS_API Thread {
  public:
    Thread() = default;
    // Joins a thread still running; derived classes stop theirs before. On the
    // thread itself it lets the thread go on instead.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts run() on a new thread; false when one is already running or no
    // thread can be made.
    bool start();
    // Waits for run() to return (not on the thread itself).
    void join();
    // True on the thread that runs run().
    bool on_own_thread() const;
    // The thread body.
    virtual void run() = 0;
    // Entry of the new thread: calls self->run().
    static void loop(Thread* self);

  private:
    std::thread thread_;
    std::atomic<std::thread::id> id_{};  // the running thread, set by loop()
};

}  // namespace IPCS
