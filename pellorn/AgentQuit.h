// The agent's quit request: made by the control channel, the service manager's stop
// control and the quit-type signals; the lifecycle's wait loop (AppRun) ends on it.
#pragma once

#include <chrono>

// Requests the end of AppRun; safe from any thread.
void AppNotifyQuit();
bool AppQuitRequested();
// Waits up to timeout for the quit request; true once it was made.
bool AppWaitQuit(std::chrono::milliseconds timeout);
