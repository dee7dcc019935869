// The agent's two loggers and their macros, shared by every module of the agent.
#pragma once

#include "utilif/Logger.h"

extern Logger* g_logger;      // main log
extern Logger* g_bootLogger;  // start, stop, module start and capture switching

// Main-log and boot-log macros of the agent.
#define LOG_MAIN(level, ...) ORV_LOG(g_logger, level, __VA_ARGS__)
#define LOG_BOOT(level, ...) ORV_LOG(g_bootLogger, level, __VA_ARGS__)
