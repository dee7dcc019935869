// Load rules: counting in tens, resets, firing and the overlap of both rules.
#include "mgmt/loadrule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

MONIT_CONF Heavy(int threshold, int duration) {
    MONIT_CONF c;
    c.pauseOnHeavy = 1;
    c.pauseThreshold = threshold;
    c.pauseDuration = duration;
    return c;
}
MONIT_CONF Light(int threshold, int duration) {
    MONIT_CONF c;
    c.pauseOnLight = 1;
    c.lightThreshold = threshold;
    c.lightDuration = duration;
    return c;
}

struct Case {
    const char* name;
    MONIT_CONF conf;
    std::vector<int> cpu;
    std::vector<int> actions;  // expected result of each cycle
};

constexpr int N = LoadRule::NONE, P = LoadRule::PAUSE, R = LoadRule::RESUME;

}  // namespace

TEST(LoadRule, CyclesFireAsTheSettingsSay) {
    MONIT_CONF both = Heavy(0, 0);
    both.pauseOnLight = 1;
    both.lightThreshold = 100;
    const Case cases[] = {
        {"heavy 80/30 fires in the fourth busy cycle",
         Heavy(80, 30),
         {85, 90, 95, 99},
         {N, N, N, P}},
        {"a cycle below the threshold restarts the count",
         Heavy(80, 30),
         {85, 90, 79, 85, 90, 95, 99},
         {N, N, N, N, N, N, P}},
        {"the count starts again after firing", Heavy(80, 10), {90, 90, 90, 90}, {N, P, N, P}},
        {"all settings 0: nothing fires", MONIT_CONF{}, {0, 50, 100, 100}, {N, N, N, N}},
        {"threshold 0: every cycle is heavy", Heavy(0, 20), {0, 0, 0}, {N, N, P}},
        {"negative duration fires even on a reset cycle", Heavy(50, -1), {10, 10}, {P, P}},
        {"light 10/30 needs four idle cycles", Light(10, 30), {5, 10, 3, 0}, {N, N, N, R}},
        {"light 10/35 needs four idle cycles too", Light(10, 35), {5, 5, 5, 5}, {N, N, N, R}},
        {"a busy cycle resets the light count", Light(10, 10), {5, 11, 5, 5}, {N, N, N, R}},
        {"overlapping thresholds: pause and resume in one cycle", both, {50}, {P | R}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadRule rule;
        std::vector<int> got;
        for (int cpu : c.cpu)
            got.push_back(rule.Step(cpu, c.conf));
        EXPECT_EQ(got, c.actions);
    }
}

TEST(LoadRule, CountersAdvanceByTenAndResetWhenTheyFire) {
    LoadRule rule;
    const MONIT_CONF c = Heavy(80, 30);
    std::vector<int> counts;
    for (int cpu : {85, 90, 95, 99}) {
        rule.Step(cpu, c);
        counts.push_back(rule.Heavy());
    }
    EXPECT_EQ(counts, (std::vector<int>{10, 20, 30, 0}));
    EXPECT_EQ(rule.Light(), 0) << "the light rule is off";
}
