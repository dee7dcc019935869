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
    void* mem() const { return m_mem; }
    // True when mem() is a usable view.
    bool ok() const { return m_mem != failed(); }
    size_t size() const { return m_size; }
    const std::string& name() const { return m_name; }
    // Closes the mapping handle; the view stays mapped until destruction.
    void destroy();

    // The failure mark returned by mem().
    static void* failed() { return reinterpret_cast<void*>(-1); }

  private:
    std::string m_name;
    size_t m_size;
    void* m_mem;
};

}  // namespace IPCS
