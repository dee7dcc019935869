// How both programs open their logs: the size argument of log_open and the line prefixes
// (placeholders of utilif/Logger.h). The agent names the thread of each line, the console
// runs its menu on one thread and does not.
#pragma once

inline constexpr int kLogFileSize = 10485760;  // 10 MiB
inline constexpr const char* kAgentLogPrefix = "{time} {loglevel} [{pid}:{tid}] {context}: ";
inline constexpr const char* kConsoleLogPrefix = "{time} {loglevel} [{pid}] {context}: ";
