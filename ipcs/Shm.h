// A named shared-memory block visible to every process of the host.
#pragma once

#include <cstddef>
#include <string>

#include "ipcs_api.h"

namespace IPCS {

class IPCS_API Shm {
  public:
    // Creates or opens the block `name` and maps `size` bytes read-write; on
    // failure prints the reason and mem() returns the failure mark.
    Shm(const char* name, size_t size);
    // Unmaps the view.
    virtual ~Shm();
    Shm(const Shm&) = delete;
    Shm& operator=(const Shm&) = delete;

    // The mapped view, or the all-ones address (-1 cast to a pointer) on failure.
    void* mem() const { return mem_; }
    // True when mem() is a usable view.
    bool ok() const { return mem_ != failed(); }
    size_t size() const { return size_; }
    const std::string& name() const { return name_; }
    // Closes the mapping handle; the view stays mapped until destruction.
    void destroy();

    // The failure mark returned by mem().
    static void* failed() { return reinterpret_cast<void*>(-1); }

  private:
    std::string name_;
    size_t size_;
    void* mem_;
};

}  // namespace IPCS
