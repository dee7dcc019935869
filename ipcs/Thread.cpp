#include "Thread.h"

namespace IPCS {

Thread::~Thread() {
    join();
}

bool Thread::start() {
    if (m_thread.joinable()) {
        return false;
    }
    m_thread = std::thread(&Thread::loop, this);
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
