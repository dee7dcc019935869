/*
 * Defines the state the console's screens share, with the language table and logger null until set
 * elsewhere, plus a reader for text keys of the agent's configuration.
 */
#include "Console.h"

#include "common/AgentPath.h"
#include "utilif/ConfigStore.h"

using namespace halden_orvane;

int g_LogLevel = LOG_DEBUG;
bool debug_flag = false;
std::string encod;
bool g_encod_specify = false;
Language* LGG = nullptr;
Logger* g_logger = nullptr;

const char* const g_BuildDate = __DATE__;
const char* const g_BuildTime = __TIME__;

std::string ConsoleCfgText(const CfgTextKey& key) {
    char buf[128] = "";
    usap_get_param_value(AgentConfigFile().c_str(), key.section, key.key, buf, sizeof buf);
    return buf;
}
