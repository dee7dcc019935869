#include "mgmt/loadrule.h"

#include <climits>

namespace {
// A counter under a huge duration stops at INT_MAX instead of overflowing.
int Advance(int counter) {
    return counter > INT_MAX - LoadRule::kCycleSeconds ? INT_MAX
                                                       : counter + LoadRule::kCycleSeconds;
}
}  // namespace

int LoadRule::Step(int cpuUsage, const MONIT_CONF& conf) {
    int actions = NONE;
    if (conf.pauseOnHeavy != 0) {
        heavy_ = cpuUsage < conf.pauseThreshold ? 0 : Advance(heavy_);
        if (heavy_ > conf.pauseDuration) {
            heavy_ = 0;
            actions |= PAUSE;
        }
    }
    if (conf.pauseOnLight != 0) {
        light_ = cpuUsage > conf.lightThreshold ? 0 : Advance(light_);
        if (light_ > conf.lightDuration) {
            light_ = 0;
            actions |= RESUME;
        }
    }
    return actions;
}
