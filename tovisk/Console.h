// The console's process-wide state, shared by the menu and every screen: options,
// encoding, language table, log.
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

// A text key of pellorn.cfg read into a buffer of 128 bytes, as the console's screens
// read them (longer values are cut); "" when absent.
std::string ConsoleCfgText(const CfgTextKey& key);
