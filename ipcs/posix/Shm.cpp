#include "Shm.h"

#include <sys/mman.h>
#include <cerrno>
#include <cstdio>

#include "posix/NamedObject.h"

namespace IPCS {

Shm::Shm(const char* name, size_t size) : name_(name ? name : ""), size_(size), mem_(failed()) {
    bool map_failed = false;
    errno = EINVAL;
    void* mem = size ? MapNamedObject(name_.c_str(), size, &map_failed) : nullptr;
    if (mem == nullptr) {
        printf(map_failed ? "Could not map view of file (%lu).\n"
                          : "Could not create file mapping object (%lu).\n",
               static_cast<unsigned long>(errno));
        return;
    }
    mem_ = mem;
}

Shm::~Shm() {
    if (ok()) {
        munmap(mem_, size_);
    }
}

// The descriptor is closed as soon as the view exists, so there is no
// separate handle left to close here.
void Shm::destroy() {}

}  // namespace IPCS
