// Paths of the agent installation, all derived from the installation root {app}.
#pragma once

#include <string>

// Installation root: the executable's directory, less a trailing "/bin".
std::string AgentBasePath();
// text with every known placeholder ({app} {pf} {pd} {win} {sys}) replaced; unknown or
// mis-cased placeholders stay as written.
std::string AgentExpand(const char* text);

std::string AgentEtcPath();
std::string AgentConfigFile();
std::string AgentCAFile();
std::string AgentLogFile();
std::string AgentBootlogFile();
std::string ConfigLogFile();
std::string AgentLockFile();
// Directory of the frames spooled while the engine is away.
std::string AgentSpoolPath();
std::string ConfigLockFile();
std::string AgentDbmgmtFifoName();
std::string AgentPellornFile();

// The bin rule of AgentBasePath: appDir less a trailing "/bin" when it is longer than
// three characters.
std::string AgentRootFromAppDir(const std::string& appDir);
// Expansion against an explicit placeholder table (name with braces -> directory).
std::string AgentExpandWith(const char* text, const std::string* const names,
                            const std::string* const dirs, int count);
