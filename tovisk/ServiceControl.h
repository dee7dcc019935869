// What the console knows of the agent and how it drives it: the agent's lock file says
// whether it runs, pellorn.cfg whether it is registered, and one-word commands over the
// control channel start, stop or query capture; the agent answers in RUNTIME/PELLORN.
#pragma once

#include <string>

#include "common/AgentSig.h"

// Seconds-long attempts one command may use, sending and waiting for the answer together.
inline constexpr int kSendCommandAttempts = 10;

// Writes RUNTIME/PELLORN = 2 into config, sends code and waits for the agent to write
// its answer there. The answer (1 running, 0 not), or -1 when none came in time.
int send_command(const std::string& config, AgentSig::_AGENT_SIG code);
// Wants capture running (SERVICES/PELLORN = 1) and tells the agent; 0 when it answered 1.
int StartSvr();
// Wants capture stopped (SERVICES/PELLORN = 0) and tells the agent; 0 when it answered 0.
int StopSvr();
// The agent's answer to a status query: 1 running, 0 stopped, -1 no answer.
int CheckSvr();
// Tells the agent to exit; 0 when it answered 0, else -1.
int StopMonitSVR();
// True while an agent process holds its lock file (probed without taking the lock).
bool IsRunAgent();
// True when UPPER_NODE/REGISTERED is non-zero; the two names are the same test.
bool CheckRegist();
bool IsRegister();
