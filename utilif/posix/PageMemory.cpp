#include "utilif/PageMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace halden_orvane {

void* MapPages(size_t bytes, bool large) {
    if (!large) {
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // A large page's worth more, then what lies outside the aligned run given back.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t keep = (bytes + page - 1) / page * page;
    void* p = ::mmap(nullptr, keep + kLargePageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t at = (start + kLargePageBytes - 1) & ~uintptr_t{kLargePageBytes - 1};
    if (at > start)
        ::munmap(p, at - start);
    const uintptr_t end = start + keep + kLargePageBytes;
    if (end > at + keep)
        ::munmap(reinterpret_cast<void*>(at + keep), end - (at + keep));
    ::madvise(reinterpret_cast<void*>(at), keep, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(at);
}

void UnmapPages(void* p, size_t bytes) {
    if (p)
        ::munmap(p, bytes);
}

}  // namespace halden_orvane
