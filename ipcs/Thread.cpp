#include "Thread.h"

#include <system_error>

namespace IPCS {

Thread::~Thread() {
    if (on_own_thread()) {
        // Destroying a joinable thread would end the process.
        m_thread.detach();
        return;
    }
    join();
}

bool Thread::start() {
    if (m_thread.joinable()) {
        return false;
    }
    try {
        m_thread = std::thread(&Thread::loop, this);
    } catch (const std::system_error&) {
        // No exception leaves the library; the caller sees the failed start.
        return false;
    }
    return true;
}

void Thread::join() {
    if (m_thread.joinable() && !on_own_thread()) {
        m_thread.join();
    }
}

bool Thread::on_own_thread() const {
    return m_id.load() == std::this_thread::get_id();
}

void Thread::loop(Thread* self) {
    self->m_id = std::this_thread::get_id();
    self->run();
    // Thread ids are reused once a thread ends.
    self->m_id = std::thread::id();
}

}  // namespace IPCS
