// A named shared block whose every copy in or out is serialised across
// processes by its own named lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Semaphore.h"
#include "Shm.h"
#include "ipcs_api.h"

namespace IPCS {

class IPCS_API IpcShm {
  public:
    // The block `name` of `size` bytes; nothing is opened before Init().
    IpcShm(const char* name, size_t size);
    virtual ~IpcShm();
    IpcShm(const IpcShm&) = delete;
    IpcShm& operator=(const IpcShm&) = delete;

    // Opens or creates the block and its lock; true when ready. A second call
    // does nothing.
    bool Init();
    // Closes the block and its lock.
    void Term();
    // Copies min(n, size) bytes of `src` in under the lock; returns the count,
    // 0 when not ready or `src` is null.
    size_t Set(const void* src, size_t n);
    // Copies min(n, size) bytes out under the lock, then zeroes the whole block
    // when `clear`; returns the count, 0 when not ready or `dst` is null.
    size_t Get(void* dst, size_t n, bool clear);

  private:
    std::string name_;
    size_t size_;
    std::unique_ptr<Shm> shm_;
    std::unique_ptr<Semaphore> lock_;
};

}  // namespace IPCS
