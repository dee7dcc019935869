// Version of the agent and its console, shared by both programs.
#pragma once

#include <string>

// kAgentVersion (the release, "X.Y.Z") and kAgentBuild (the build number), generated
// from project(VERSION) in the top CMakeLists.txt.
#include "common/AgentVersionNumbers.h"

// The version banner; date and time are the caller's build date and time (__DATE__,
// __TIME__ of the program's own translation unit).
std::string AgentVersionBanner(const char* date, const char* time);
