// Capture switch shared by every management module: starts and stops capture and
// records the wanted and the running state in pellorn.cfg.
//
// Each function is one step under one process-wide lock, so a status read and the
// switch that acts on it cannot interleave with another module's switch.
#pragma once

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
}  // namespace dataexch_detail

// (Re)starts capture with the current configuration; returns the capture status.
inline int PktServerStart() {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    int r = PktcapStop();
    LOG_BOOT(halden_orvane::LOG_INFO, "stoping pkt server ret:%u", static_cast<unsigned>(r));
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

// Brings capture into the wanted state when it is not there. The status is read inside
// the step, so a switch that another module has just made is not undone; onAbnormal(running)
// is called just before acting. Returns whether capture runs afterwards.
template <class F>
bool PktServerEnsure(bool wanted, F&& onAbnormal) {
    std::lock_guard<std::recursive_mutex> lock(dataexch_detail::SwitchMutex());
    const bool running = PktStatusRunning(PktcapStatus());
    if (running == wanted)
        return running;
    onAbnormal(running);
    return PktStatusRunning(wanted ? PktServerStart() : PktServerStop());
}
