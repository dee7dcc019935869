// The calling process as the system identifies it.
#pragma once

#include <cstdint>

namespace IPCS {

// The system's id of the calling process (changes in a forked child).
int64_t ThisProcessId();

}  // namespace IPCS
