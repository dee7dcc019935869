#include "common/AgentVersion.h"

#include <cstdio>

std::string AgentVersionBanner(const char* date, const char* time) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "============================================================\nVersion: %s\nProduct "
             "Build: %u\nCompiled time: %s %s\nPlatform version: %s\n\n%s\n"
             "============================================================\n",
             "Orvane Release V3.6.4", kAgentBuild, date ? date : "", time ? time : "",
             "TRUMAL Platform", "Copyright (c) Orvane. All rights reserved.");
    return buf;
}
