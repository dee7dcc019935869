#include "CallTurn.h"

#include <atomic>

#include "posix/RobustLock.h"

namespace IPCS {

CallTurn::CallTurn(const char* shm_key) : m_name(std::string(shm_key ? shm_key : "") + ".turn") {}

bool CallTurn::open() {
    if (m_lock == nullptr) {
        m_lock = OpenRobustLock(m_name.c_str());
        m_state = m_lock ? static_cast<uint32_t*>(m_lock->extra) : nullptr;
    }
    return m_lock != nullptr;
}

bool CallTurn::take(unsigned long long ms) {
    return TakeRobustLock(*m_lock, true, ms) == 0;
}

void CallTurn::give() {
    GiveRobustLock(*m_lock);
}

uint32_t CallTurn::state() const {
    return std::atomic_ref<uint32_t>(*m_state).load();
}

void CallTurn::set_state(uint32_t state) {
    std::atomic_ref<uint32_t>(*m_state).store(state);
}

bool CallTurn::change_state(uint32_t from, uint32_t to) {
    return std::atomic_ref<uint32_t>(*m_state).compare_exchange_strong(from, to);
}

}  // namespace IPCS
