#include "utilif/ProcessIds.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace halden_orvane {

long long CurrentProcessId() {
    return static_cast<long long>(::getpid());
}

long long CurrentThreadId() {
    return static_cast<long long>(::syscall(SYS_gettid));
}

}  // namespace halden_orvane
