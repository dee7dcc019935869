// Capture switch shared by every management module: starts and stops capture and
// records the wanted and the running state in pellorn.cfg.
//
// Each function is one step under one process-wide lock, so a status read and the
// switch that acts on it cannot interleave with another module's switch.
#pragma once

#include <functional>

#include "mgmt/CaptureControl.h"

// Event code of the state monitor ("AgentStateMonit"): value 0 reload and recheck,
// 1 report, 2 reload, recheck and report.
inline constexpr unsigned int TEV_STATE_MONIT = 4096;

// Capture status codes 1 and 17 mean running.
inline bool PktStatusRunning(int status) {
    return (status & ~0x10) == 1;
}

// The capture every switch acts on; null leaves none (status 2, starts fail). Bound
// before the modules start and kept until the process ends.
void PktServerBind(CaptureControl* capture);
// The bound capture, for its status and totals outside a switch.
CaptureControl& PktServerCapture();

// The modules start: capture may start again once the first policy synchronization ends.
void PktServerReset();
// The first policy synchronization has ended; a replay may start.
void PktServerPolicyReady();
// The stop of the modules begins: a switch in progress ends first, and no later one
// starts capture.
void PktServerShutdown();

// (Re)starts capture with the current configuration; returns the capture status.
int PktServerStart();
// Stops capture; returns the capture status.
int PktServerStop();
// Records the wanted state, switches capture and records the run state; true when
// capture runs afterwards.
bool PktServerSwitch(bool on);

// Brings capture into the wanted state when it is not there. The wanted state
// (wanted(), true when capture is wanted) and the status are both read inside the step,
// so a switch that another module has just made is not undone; onAbnormal(running) is
// called just before acting. A start that may not happen now (the agent stopping, or a
// replay before the first policy synchronization) is left alone. Returns whether capture
// runs afterwards. Neither callback may switch capture itself.
bool PktServerEnsure(const std::function<bool()>& wanted,
                     const std::function<void(bool running)>& onAbnormal);
// Restarts capture when it runs (onRestart() is called first, and may not switch
// capture); a stopped capture is left stopped. Returns whether capture runs afterwards.
bool PktServerEnsureRestart(const std::function<void()>& onRestart);
