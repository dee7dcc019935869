#include "AgentLog.h"

// Opened by AppInit and retired by AppExit; null outside that span (ORV_LOG then writes nothing).
Logger* g_logger = nullptr;
Logger* g_bootLogger = nullptr;
