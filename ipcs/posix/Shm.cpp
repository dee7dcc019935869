#include "Shm.h"

#include <sys/mman.h>
#include <cerrno>
#include <cstdio>

#include "posix/NamedObject.h"

namespace IPCS {

Shm::Shm(const char* name, size_t size) : m_name(name ? name : ""), m_size(size), m_mem(failed()) {
    bool map_failed = false;
    errno = EINVAL;
    void* mem = size ? MapNamedObject(m_name.c_str(), size, &map_failed) : nullptr;
    if (mem == nullptr) {
        printf(map_failed ? "Could not map view of file (%lu).\n"
                          : "Could not create file mapping object (%lu).\n",
               static_cast<unsigned long>(errno));
        return;
    }
    m_mem = mem;
}

Shm::~Shm() {
    if (ok()) {
        munmap(m_mem, m_size);
    }
}

// The descriptor is closed as soon as the view exists, so there is no
// separate handle left to close here.
void Shm::destroy() {}

}  // namespace IPCS
