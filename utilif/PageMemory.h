// Memory of a mapping of its own, taken from and given back to the system directly, not
// through the allocator: once unmapped, its addresses are not handed out again while the
// system still refers to its pages (for a send that took them by reference).
#pragma once

#include <cstddef>

namespace halden_orvane {

// At least bytes of zeroed memory, page aligned; null when the system has none.
void* MapPages(size_t bytes);
// Gives back what MapPages(bytes) returned.
void UnmapPages(void* p, size_t bytes);

}  // namespace halden_orvane
