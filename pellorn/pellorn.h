// Lifecycle of the agent: start, main wait, end, signals.
#pragma once

// The modules below the lifecycle share its state through AgentLog.h (loggers),
// AgentSettings.h (command-line settings, configuration directory) and AgentQuit.h (the
// quit request); the version is common/AgentVersion.h.

// Options and loggers: 0 to go on, 7 to end.
int AppInit(int argc, char** argv, char** envp);
// Lock, banner, libraries, pcap library, management modules; 0 on success.
int AppStart();
// The main wait loop: 0 on a quit request, 65535 when the modules ended by themselves.
int AppRun();
void AppExit();
// Quit-type signals go to one ordinary thread that calls AppSignalHandler (blocked from
// here on, taken once AppInit has opened the loggers); SIGSEGV and SIGFPE write the call
// stack to the boot log and end the process.
void AppRegisterSignal();
void AppSignalHandler(int sig);
// AppStart, AppRun, AppExit under the exception guard.
int Run();
// The executable's name, for messages.
const char* AppName();
