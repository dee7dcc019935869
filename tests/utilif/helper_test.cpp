#include <gtest/gtest.h>

#include "utilif/Helper.h"

using halden_orvane::Helper;

namespace {
int Sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}
}  // namespace

TEST(HelperTest, ComparesIgnoringAsciiCase) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"--install", "--INSTALL", 0},
        {"IPv4", "ipv4", 0},
        {"", "", 0},
        {"a", "B", -1},  // by lower case: 'a' < 'b', though 'a' > 'B' in bytes
        {"Z", "a", 1},
        {"ab", "abc", -1},
        {"abc", "AB", 1},
        {"[", "a", -1},        // '[' lies between the cases: no case folding to upper
        {"\xc4", "\xe4", -1},  // bytes above ASCII are compared as they are
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(Helper::CompareNoCase(c.a, c.b)), c.sign) << c.a << " " << c.b;
        EXPECT_EQ(Sign(Helper::CompareNoCase(c.b, c.a)), -c.sign) << c.a << " " << c.b;
    }
    EXPECT_EQ(Helper::Compare("KEY=1", "key=2", 4, false), 0);
    EXPECT_NE(Helper::Compare("KEY=1", "key=2", 5, false), 0);
    EXPECT_NE(Helper::Compare("KEY", "key", 3, true), 0);
    EXPECT_EQ(Helper::Compare("ab", "AB\0x", 8, false), 0);  // ends at the NUL
    EXPECT_EQ(Helper::CompareNoCase(nullptr, nullptr), 0);
    EXPECT_LT(Helper::CompareNoCase(nullptr, "a"), 0);
}
