#include "IpcShm.h"

#include <algorithm>
#include <cstring>

#include "KeyManager.h"

namespace IPCS {

IpcShm::IpcShm(const char* name, size_t size)
    : name_(std::string("Global\\ipcs_shm_") + (name ? name : "")), size_(size) {}

IpcShm::~IpcShm() {
    Term();
}

bool IpcShm::Init() {
    if (shm_) {
        return true;
    }
    auto lock = std::make_unique<Semaphore>(KeyManager::generate_key(name_.c_str(), 2).c_str(), 1);
    if (lock->create() != 0) {
        return false;
    }
    auto shm = std::make_unique<Shm>(KeyManager::generate_key(name_.c_str(), 1).c_str(), size_);
    if (!shm->ok()) {
        return false;
    }
    lock_ = std::move(lock);
    shm_ = std::move(shm);
    return true;
}

void IpcShm::Term() {
    shm_.reset();
    lock_.reset();
}

size_t IpcShm::Set(const void* src, size_t n) {
    if (!shm_ || src == nullptr || lock_->wait() != 0) {
        return 0;
    }
    size_t count = std::min(n, size_);
    memcpy(shm_->mem(), src, count);
    lock_->signal();
    return count;
}

size_t IpcShm::Get(void* dst, size_t n, bool clear) {
    if (!shm_ || dst == nullptr || lock_->wait() != 0) {
        return 0;
    }
    size_t count = std::min(n, size_);
    memcpy(dst, shm_->mem(), count);
    if (clear) {
        memset(shm_->mem(), 0, size_);
    }
    lock_->signal();
    return count;
}

}  // namespace IPCS
