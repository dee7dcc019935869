// The agent's settings from its command line and its configuration directory, shared
// by every module of the agent.
#pragma once

namespace halden_orvane {
class ConfigDir;
}
// The configuration directory; made by AppStart, deleted by AppExit.
extern halden_orvane::ConfigDir* g_Cfg;

// Capture sources of g_CaptureSource.
enum : int {
    CAPTURE_SOURCE_NONE = 0,
    CAPTURE_SOURCE_CONFIG = 1,
    CAPTURE_SOURCE_INTERFACE = 2,
    CAPTURE_SOURCE_FILE = 3,
};

// Settings from the command line; written before any task starts, read-only afterwards.
extern int g_CaptureSource;
extern char g_CaptureSourceName[256];
extern bool g_Daemon;
extern int g_FileReplaySpeed;
extern int g_PerfUpdateSpeed;
extern int g_LogLevel;
