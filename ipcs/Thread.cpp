#include "Thread.h"

#include <system_error>

namespace IPCS {

Thread::~Thread() {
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
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

void Thread::loop(Thread* self) {
    self->run();
}

}  // namespace IPCS
