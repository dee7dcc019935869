// What the agent sets up for its own process: how it takes signals, its file mode
// mask and the system log it falls back on.
#pragma once

// The system's numbers of the signals the agent tells apart.
extern const int kSigHangUp;
extern const int kSigInterrupt;
extern const int kSigQuit;
extern const int kSigTerminate;
extern const int kSigUser2;

// The standard error descriptor.
extern const int kStandardErrorFd;

// Blocks the quit-type signals (interrupt, terminate, quit, hang-up, broken pipe, user 1
// and 2) in the calling thread and every thread it starts afterwards; call it before any
// other thread exists, so that none of them is ever interrupted by one.
void ProcBlockQuitSignals();
// Starts, once per process, the ordinary thread that takes the blocked quit-type signals
// one at a time and calls handler with each; handler may log and lock.
void ProcStartSignalThread(void (*handler)(int sig));
// A segmentation fault or arithmetic error writes "Segment fault, call stack:" and the
// call stack to the descriptor logFd() returns (a negative one: standard error), with
// async-signal-safe calls only, then ends the process by the signal's default action.
// logFd runs inside the signal handler and must be async-signal-safe itself.
void ProcCatchCrashes(int (*logFd)());
// Files the process creates get no write permission for group and others.
void ProcSetFileMask();
// One error line to the system log.
void ProcSystemLogError(const char* text);
