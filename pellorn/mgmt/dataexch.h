// Capture switch shared by every management module: starts and stops capture and
// records the wanted and the running state in pellorn.cfg.
//
// Each function is one step under one process-wide lock, so a status read and the
// switch that acts on it cannot interleave with another module's switch.
#pragma once

#include <atomic>
#include <mutex>

#include "common/AgentConfig.h"
#include "pellorn.h"
#include "pktcap/spc_pktcap.h"

// Event code of the state monitor ("AgentStateMonit"): value 0 reload and recheck,
// 1 report, 2 reload, recheck and report.
inline constexpr unsigned int TEV_STATE_MONIT = 4096;

// Capture status codes 1 and 17 mean running.
inline bool PktStatusRunning(int status) {
    return (status & ~0x10) == 1;
}

namespace dataexch_detail {
inline std::recursive_mutex& SwitchMutex() {
    static std::recursive_mutex m;
    return m;
}
// Set once the modules' stop has begun: nothing may start capture any more.
inline std::atomic<bool> g_stopping{false};
// Set once the first policy synchronization has ended (well or not).
inline std::atomic<bool> g_policyReady{false};

// Why capture may not start now, or null when it may.
inline const char* StartRefusal() {
    if (g_stopping.load(std::memory_order_acquire))
        return "the agent is stopping";
    // A replay reads its file once: it must not run before the policy that selects
    // what it forwards has arrived (or failed to).
    if (g_CaptureSource == CAPTURE_SOURCE_FILE && !g_policyReady.load(std::memory_order_acquire))
        return "the replay waits for the first policy synchronization";
    return nullptr;
}
}  // namespace dataexch_detail

// The modules start: capture may start again once the first policy synchronization ends.
inline void PktServerReset() {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    dataexch_detail::g_stopping = false;
    dataexch_detail::g_policyReady = false;
}

// The first policy synchronization has ended; a replay may start.
inline void PktServerPolicyReady() {
    dataexch_detail::g_policyReady = true;
}

// The stop of the modules begins: a switch in progress ends first, and no later one
// starts capture.
inline void PktServerShutdown() {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    dataexch_detail::g_stopping = true;
}

// (Re)starts capture with the current configuration; returns the capture status.
inline int PktServerStart() {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    int r = PktcapStop();
    LOG_BOOT(halden_orvane::LOG_INFO, "stoping pkt server ret:%u", static_cast<unsigned>(r));
    if (const char* why = dataexch_detail::StartRefusal()) {
        LOG_BOOT(halden_orvane::LOG_INFO, "capture not started: %s", why);
        return PktcapStatus();
    }
    r = PktcapStart();
    LOG_BOOT(halden_orvane::LOG_INFO, "starting pkt server ret:%u", static_cast<unsigned>(r));
    return PktcapStatus();
}

// Stops capture; returns the capture status.
inline int PktServerStop() {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    const int r = PktcapStop();
    LOG_BOOT(halden_orvane::LOG_INFO, "stoping pkt server ret:%u", static_cast<unsigned>(r));
    return PktcapStatus();
}

// Records the wanted state, switches capture and records the run state; true when
// capture runs afterwards.
inline bool PktServerSwitch(bool on) {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    AgentCfgSet(cfg::ServicesPellorn, on ? 1 : 0);
    const bool running = PktStatusRunning(on ? PktServerStart() : PktServerStop());
    AgentCfgSet(cfg::RuntimePellorn, running ? 1 : 0);
    return running;
}

// Brings capture into the wanted state when it is not there. The wanted state
// (wanted(), true when capture is wanted) and the status are both read inside the step,
// so a switch that another module has just made is not undone; onAbnormal(running) is
// called just before acting. A start that may not happen now (see StartRefusal) is left
// alone. Returns whether capture runs afterwards.
template <class W, class F>
bool PktServerEnsure(W&& wanted, F&& onAbnormal) {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    const bool want = wanted();
    const bool running = PktStatusRunning(PktcapStatus());
    if (running == want || (want && dataexch_detail::StartRefusal()))
        return running;
    onAbnormal(running);
    return PktStatusRunning(want ? PktServerStart() : PktServerStop());
}

// Restarts capture when it runs (onRestart() is called first); a stopped capture is left
// stopped. Returns whether capture runs afterwards.
template <class F>
bool PktServerEnsureRestart(F&& onRestart) {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    if (!PktStatusRunning(PktcapStatus()))
        return false;
    onRestart();
    return PktStatusRunning(PktServerStart());
}
