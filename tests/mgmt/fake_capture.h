// Stand-in for the capture modules in the management tests, bound to the capture switch:
// records every call and notices when two of them overlap. Also points the agent's
// loggers at a file the tests read.
#pragma once

#include <string>
#include <vector>

#include "CaptureTotals.h"

namespace fakecap {

// Bound to the switch; stopped, status code 1 when running, starts succeed, call list and
// log emptied. Only while no module runs: it rebinds the loggers and the capture source.
void Reset();
// Empties the call list and the log and nothing else; safe while the modules run. False
// when the log could not be emptied.
bool ForgetCalls();
// What PktcapTotals reports.
void SetTotals(const PERF_TOTALS& totals);
// Status code reported while running (1 or 17).
void SetRunningCode(int code);
// Result of later starts; anything but 0 leaves capture stopped.
void SetStartResult(int result);
// The next stop leaves capture running again, as a switch that slips in right after it.
void RunAgainAfterNextStop();
// Changes the capture state behind the management modules' back.
void SetRunning(bool running);
bool Running();
// "start", "stop" and "status" in call order.
std::vector<std::string> Calls();
// The calls that switch capture (starts and stops), in order.
std::vector<std::string> Switches();
// How often the agent was asked to quit (AppNotifyQuit) since Reset.
int QuitRequests();
// How often a call began while another was still in progress.
int Overlaps();
// Everything the agent's two loggers wrote since Reset.
std::string LogText();

}  // namespace fakecap
