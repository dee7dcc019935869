// The rule that turns a menu answer into an action code.
#include <gtest/gtest.h>

#include "tovisk.h"

namespace {

TEST(MainMenu, AnswerToActionCode) {
    // Codes as a registered host with running capture shows them.
    const int codes[4] = {FUNC_UNREGISTER, FUNC_STOP_SERVER, FUNC_STATE_SERVER,
                          FUNC_EDIT_MONITOR_INTERFACE};
    const struct {
        const char* answer;
        int code;
    } cases[] = {
        {"1", FUNC_UNREGISTER},
        {"2", FUNC_STOP_SERVER},
        {"2abc", FUNC_STOP_SERVER},  // leading digits count
        {"3", FUNC_STATE_SERVER},
        {"4", FUNC_EDIT_MONITOR_INTERFACE},
        {"04", FUNC_EDIT_MONITOR_INTERFACE},
        {"+1", FUNC_UNREGISTER},
        {"q", FUNC_EXIT},
        {"Q", FUNC_EXIT},
        {"0", FUNC_INVALID},
        {"5", FUNC_INVALID},
        {"-1", FUNC_INVALID},
        {"x", FUNC_INVALID},
        {"", FUNC_INVALID},
        {"quit", FUNC_INVALID},
        {"99999999999999999999", FUNC_INVALID},
        {"4294967298", FUNC_INVALID},  // no wrap-around into 1..4
    };
    for (const auto& c : cases)
        EXPECT_EQ(MenuChoice(c.answer, codes), c.code) << '"' << c.answer << '"';
    const int other[4] = {FUNC_REGISTER, FUNC_CHECK_FALSE, FUNC_STATE_SERVER,
                          FUNC_SHOW_MONITOR_INTERFACE};
    EXPECT_EQ(MenuChoice("2", other), FUNC_CHECK_FALSE);
    EXPECT_EQ(MenuChoice("1x", other), FUNC_REGISTER);
}

}  // namespace
