// Test support: a test whose prerequisite is missing (a program, root, a simulator, a
// kernel feature) skips, except under CI (ORV_CI=1 in the environment, set by
// scripts/test): CI promises every prerequisite, so there the same test fails and says
// what was missing instead of passing unseen.
//
//     if (!HaveTcpdump())
//         ORV_SKIP_MISSING() << "tcpdump not installed";
//
// Used like GTEST_SKIP(): it returns from the test body, SetUp() or a void helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace orvtest {

inline bool UnderCi() {
    const char* ci = std::getenv("ORV_CI");
    return ci != nullptr && std::strcmp(ci, "1") == 0;
}

inline ::testing::TestPartResult::Type MissingResult() {
    return UnderCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* MissingPrefix() {
    return UnderCi() ? "prerequisite missing under CI (ORV_CI=1): " : "";
}

}  // namespace orvtest

#define ORV_SKIP_MISSING() \
    return GTEST_MESSAGE_(::orvtest::MissingPrefix(), ::orvtest::MissingResult())
