// The totals of the capture road, which the capture modules count and the management
// modules report: a plain value, so that both layers can name it.
#pragma once

#include <cstdint>

// Where the captured frames went. A frame counts as sent once the engine has
// acknowledged it; dropped by the agent when its ring was full, the node client refused
// or lost it, or a stop gave it up; in flight while it is in a ring or unacknowledged.
// captured = sent + droppedAgent + inFlight at every reading; droppedKernel are frames
// libpcap never saw.
struct PERF_TOTALS {
    uint64_t captured = 0;
    uint64_t sent = 0;
    uint64_t droppedAgent = 0;
    uint64_t droppedKernel = 0;
    uint64_t inFlight = 0;
    uint64_t spooled = 0;  // held for the engine by the node client
};
