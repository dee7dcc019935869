// Process-wide state and lifecycle of the agent.
#pragma once

#include <string>

#include "utilif/Logger.h"

namespace halden_orvane {
class ConfigDir;
}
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

extern Logger* g_logger;      // main log
extern Logger* g_bootLogger;  // start, stop, module start and capture switching

extern const char* const kProgramVersion;  // "3.6.4"
extern const unsigned kProgramBuild;       // 20810

// Options and loggers: 0 to go on, 7 to end.
int AppInit(int argc, char** argv, char** envp);
// Lock, banner, libraries, pcap library, management modules; 0 on success.
int AppStart();
// The main wait loop: 0 on a quit request, 65535 when the modules ended by themselves.
int AppRun();
void AppExit();
// Requests the end of AppRun; safe from any thread.
void AppNotifyQuit();
bool AppQuitRequested();
// Quit-type signals go to one ordinary thread that calls AppSignalHandler (blocked from
// here on, taken once AppInit has opened the loggers); SIGSEGV and SIGFPE write the call
// stack to the boot log and end the process.
void AppRegisterSignal();
void AppSignalHandler(int sig);
// AppStart, AppRun, AppExit under the exception guard.
int Run();
// The executable's name, for messages.
const char* AppName();

// Main-log and boot-log macros of the agent.
#define LOG_MAIN(level, ...) ORV_LOG(g_logger, level, __VA_ARGS__)
#define LOG_BOOT(level, ...) ORV_LOG(g_bootLogger, level, __VA_ARGS__)
