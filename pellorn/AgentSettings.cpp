#include "AgentSettings.h"

#include "utilif/Logger.h"

int g_CaptureSource = CAPTURE_SOURCE_NONE;
char g_CaptureSourceName[256] = "";
bool g_Daemon = false;
int g_FileReplaySpeed = 0;
int g_PerfUpdateSpeed = 60;
int g_LogLevel = halden_orvane::LOG_WARN;
halden_orvane::ConfigDir* g_Cfg = nullptr;
