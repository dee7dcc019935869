// Host of the management modules: the policy synchronizer, the state monitor and the
// command listener, run by one task manager.
#pragma once

#include <vector>

namespace halden_orvane {
class Task;
class TaskManager;
}  // namespace halden_orvane

// The manager of the modules; set by MgmtStart, null again after MgmtStop.
extern halden_orvane::TaskManager* g_MgrMgmt;
// The modules in creation order after a successful start (owned by g_MgrMgmt).
extern std::vector<halden_orvane::Task*> g_Task;

// Creates and starts the management modules; 0 on success, 2 on failure.
int MgmtStart();
// 1 while the modules run, 2 once they have stopped (or none run).
int MgmtStatus();
// Stops capture and the modules and frees them; always 0.
int MgmtStop();
