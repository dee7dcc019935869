// Running pellorn as a system service: installation and the service-mode run.
#pragma once

// True when the service unit is installed.
bool SvcIsInstalled();
// Installs the service (start at boot when autoStart); true when installed afterwards.
bool SvcInstall(bool autoStart);
// Stops, disables and removes the service; true when it is gone afterwards.
bool SvcUninstall();
// The -D path: runs body (the agent's Run) as the service with its status reports;
// returns body's exit code.
int SvcRun(int (*body)());
// Status reports made by the agent's Run; they do nothing outside service mode.
void SvcReportRunning();
void SvcReportStopPending();
// The service manager's stop request (SIGTERM in service mode).
void SvcOnStopRequest();
