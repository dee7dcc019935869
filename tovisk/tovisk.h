// tovisk: the administrator's console for the agent on this host. The entry, the main
// menu and its header; the state its screens share is in Console.h.
#pragma once

#include <string>

// Codes of the main menu's actions (GetMainFunc's results).
enum MAIN_FUNC {
    FUNC_INVALID = -1,
    FUNC_UNREGISTER = 1,
    FUNC_REGISTER = 2,
    FUNC_STOP_SERVER = 3,
    FUNC_START_SERVER = 4,
    FUNC_CHECK_FALSE = 5,
    FUNC_NORUN_SERVER = 6,
    FUNC_STATE_SERVER = 7,
    FUNC_EDIT_MONITOR_INTERFACE = 8,
    FUNC_SHOW_MONITOR_INTERFACE = 9,
    FUNC_EXIT = 10,
};

// Options, logger, encoding, language, instance lock, then the menu loop. Returns the
// process exit code: 0 after quit, 7 after -v, -i or the usage, 2 without a language table.
int AppMain(int argc, char** argv);
// The header of a screen: vendor short name, title, division line, "checking" line.
void PromptInformation();
// Draws the main menu, reads the choice and returns its action code (MAIN_FUNC).
int GetMainFunc();
// The action code of a menu answer, given the codes items 1 to 4 carry this time.
int MenuChoice(const std::string& answer, const int (&itemCodes)[4]);
// End of input at any prompt: the console ends as after quit, with exit code 0.
[[noreturn]] void ConsoleInputEnded();

// The program's own file name (empty when it cannot be found).
const std::string& AppName();
