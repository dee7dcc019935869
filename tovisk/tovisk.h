// tovisk: the administrator's console for the agent on this host. Process-wide state,
// the entry, the main menu and its header.
#pragma once

#include <string>

#include "common/AgentConfig.h"
#include "utilif/Logger.h"

class Language;

extern int g_LogLevel;        // threshold of the console's log (7, debug, unless -l)
extern bool debug_flag;       // -d: log to standard error instead of the log file
extern std::string encod;     // console text encoding (an iconv name)
extern bool g_encod_specify;  // -e chose encod
extern Language* LGG;         // the active language table, owned by the process
extern Logger* g_logger;      // the console's log

extern const char* const g_BuildDate;  // build date and time of the console
extern const char* const g_BuildTime;

#define LOG_CON(level, ...) ORV_LOG(g_logger, level, __VA_ARGS__)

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
// A text key of pellorn.cfg read into a buffer of 128 bytes, as the console's screens
// read them (longer values are cut); "" when absent.
std::string ConsoleCfgText(const CfgTextKey& key);
