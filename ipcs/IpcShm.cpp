#include "IpcShm.h"

#include <algorithm>
#include <cstring>

#include "KeyManager.h"

namespace IPCS {

IpcShm::IpcShm(const char* name, size_t size)
    : m_name(std::string("Global\\ipcs_shm_") + (name ? name : "")), m_size(size) {}

IpcShm::~IpcShm() {
    Term();
}

bool IpcShm::Init() {
    if (m_shm) {
        return true;
    }
    auto lock = std::make_unique<Semaphore>(KeyManager::generate_key(m_name.c_str(), 2).c_str(), 1);
    if (lock->create() != 0) {
        return false;
    }
    auto shm = std::make_unique<Shm>(KeyManager::generate_key(m_name.c_str(), 1).c_str(), m_size);
    if (!shm->ok()) {
        return false;
    }
    m_lock = std::move(lock);
    m_shm = std::move(shm);
    return true;
}

void IpcShm::Term() {
    m_shm.reset();
    m_lock.reset();
}

size_t IpcShm::Set(const void* src, size_t n) {
    if (!m_shm || src == nullptr || m_lock->wait() != 0) {
        return 0;
    }
    size_t count = std::min(n, m_size);
    memcpy(m_shm->mem(), src, count);
    m_lock->signal();
    return count;
}

size_t IpcShm::Get(void* dst, size_t n, bool clear) {
    if (!m_shm || dst == nullptr || m_lock->wait() != 0) {
        return 0;
    }
    size_t count = std::min(n, m_size);
    memcpy(dst, m_shm->mem(), count);
    if (clear) {
        memset(m_shm->mem(), 0, m_size);
    }
    m_lock->signal();
    return count;
}

}  // namespace IPCS
