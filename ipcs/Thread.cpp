#include "Thread.h"

#include <system_error>

namespace IPCS {

Thread::~Thread() {
    if (on_own_thread()) {
        // Destroying a joinable thread would end the process.
        thread_.detach();
        return;
    }
    join();
}

bool Thread::start() {
    if (thread_.joinable()) {
        return false;
    }
    try {
        thread_ = std::thread(&Thread::loop, this);
    } catch (const std::system_error&) {
        // No exception leaves the library; the caller sees the failed start.
        return false;
    }
    return true;
}

void Thread::join() {
    if (thread_.joinable() && !on_own_thread()) {
        thread_.join();
    }
}

bool Thread::on_own_thread() const {
    return id_.load() == std::this_thread::get_id();
}

void Thread::loop(Thread* self) {
    self->id_ = std::this_thread::get_id();
    self->run();
    // Thread ids are reused once a thread ends.
    self->id_ = std::thread::id();
}

}  // namespace IPCS
