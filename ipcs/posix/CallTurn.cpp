#include "CallTurn.h"

#include <atomic>

#include "posix/RobustLock.h"

namespace IPCS {

CallTurn::CallTurn(const char* shm_key) : name_(std::string(shm_key ? shm_key : "") + ".turn") {}

bool CallTurn::open() {
    if (lock_ == nullptr) {
        lock_ = OpenRobustLock(name_.c_str());
        state_ = lock_ ? static_cast<uint32_t*>(lock_->extra) : nullptr;
    }
    return lock_ != nullptr;
}

bool CallTurn::take(unsigned long long ms) {
    return TakeRobustLock(*lock_, true, ms) == 0;
}

void CallTurn::give() {
    GiveRobustLock(*lock_);
}

uint32_t CallTurn::state() const {
    return std::atomic_ref<uint32_t>(*state_).load();
}

void CallTurn::set_state(uint32_t state) {
    std::atomic_ref<uint32_t>(*state_).store(state);
}

bool CallTurn::change_state(uint32_t from, uint32_t to) {
    return std::atomic_ref<uint32_t>(*state_).compare_exchange_strong(from, to);
}

}  // namespace IPCS
