// Memory of a mapping of its own, taken from and given back to the system directly, not
// through the allocator: once unmapped, its addresses are not handed out again while the
// system still refers to its pages (for a send that took them by reference).
#pragma once

#include <cstddef>

namespace halden_orvane {

// The size and alignment of the large pages MapPages(bytes, true) asks for.
constexpr size_t kLargePageBytes = 2u << 20;

// At least bytes of zeroed memory, page aligned; null when the system has none. With
// large, aligned to kLargePageBytes and advised to be backed by large pages (a hint:
// where the system gives none, small pages back it).
void* MapPages(size_t bytes, bool large = false);
// Gives back what MapPages(bytes, ...) returned.
void UnmapPages(void* p, size_t bytes);

}  // namespace halden_orvane
