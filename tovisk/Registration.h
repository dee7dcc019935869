// Registration with the data center: the wizard (Registing) and its request
// (ExecRegist) are declared in func.h; these are their parts.
#pragma once

#include <string>

#include "Display.h"

// 2 to 20 bytes, each an ASCII letter or digit, '-', '_', '@' or a byte of 0x80 or
// more (so UTF-8 Chinese passes).
bool AgentNameValid(const std::string& name);
// Reads a password in the hidden mode after the prompt text of promptKey, then shows
// the waiting text of waitKey on a line of its own. screen keeps no copy of it.
std::string ReadPassword(_DISPLAY& screen, const char* promptKey, const char* waitKey);
// Tries every "agent.pem*" file of the etc directory, in byte order, as client
// certificate for a GET of "/agent.cgi?action=test" on center; records the first
// the data center accepts with AgentSetPEMFile. Returns its name, "" when none.
std::string ProbeClientCert(const std::string& center);
