#include "common/AgentVersion.h"

#include <cstdio>

std::string AgentVersionBanner(const char* date, const char* time) {
    char buf[1024];
    snprintf(
        buf, sizeof buf,
        "============================================================\nVersion: Orvane Release "
        "V%s\nProduct Build: %u\nCompiled time: %s %s\nPlatform version: %s\n\n%s\n"
        "============================================================\n",
        kAgentVersion, kAgentBuild, date ? date : "", time ? time : "", "TRUMAL Platform",
        "Copyright (c) Orvane. All rights reserved.");
    return buf;
}
