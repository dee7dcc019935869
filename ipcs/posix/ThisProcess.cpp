/*
 * Returns the calling process's id from getpid, widened to 64 bits.
 */
#include "ThisProcess.h"

#include <unistd.h>

namespace IPCS {

int64_t ThisProcessId() {
    return static_cast<int64_t>(getpid());
}

}  // namespace IPCS
