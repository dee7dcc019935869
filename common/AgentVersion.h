// Version of the agent and its console, shared by both programs.
#pragma once

#include <string>

inline constexpr const char* kAgentVersion = "3.6.4";
inline constexpr unsigned kAgentBuild = 20810;

// The version banner; date and time are the caller's build date and time (__DATE__,
// __TIME__ of the program's own translation unit).
std::string AgentVersionBanner(const char* date, const char* time);
