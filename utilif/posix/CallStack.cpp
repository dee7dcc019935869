#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "utilif/CallStack.h"

namespace halden_orvane {

std::string CallStack::Capture(int maxFrames, int skip) {
    constexpr int kMax = 128;
    void* frames[kMax];
    if (skip < 0)
        skip = 0;
    // The skipped frames and this function's own share the buffer with the reported ones.
    int want = maxFrames + skip + 1;
    if (want > kMax)
        want = kMax;
    int n = backtrace(frames, want);
    char** names = backtrace_symbols(frames, n);
    std::string out;
    // +1 skips this function itself.
    for (int i = skip + 1; i < n; ++i) {
        out += names ? names[i] : "?";
        out += '\n';
    }
    free(names);
    return out;
}

void CallStack::WriteSignalSafe(int fd, int maxFrames) {
    void* frames[128];
    if (maxFrames > 128)
        maxFrames = 128;
    // backtrace() is made safe for signal handlers by calling it once at start-up
    // (it loads libgcc lazily); backtrace_symbols_fd allocates nothing.
    int n = backtrace(frames, maxFrames);
    backtrace_symbols_fd(frames, n, fd);
}

}  // namespace halden_orvane
