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
        m_heavy = cpuUsage < conf.pauseThreshold ? 0 : Advance(m_heavy);
        if (m_heavy > conf.pauseDuration) {
            m_heavy = 0;
            actions |= PAUSE;
        }
    }
    if (conf.pauseOnLight != 0) {
        m_light = cpuUsage > conf.lightThreshold ? 0 : Advance(m_light);
        if (m_light > conf.lightDuration) {
            m_light = 0;
            actions |= RESUME;
        }
    }
    return actions;
}
