// State monitor: samples the host every cycle, pauses and resumes capture under load,
// brings capture back into its wanted state and reports state and host to the data center.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mgmt/loadrule.h"
#include "utilif/TaskManager.h"

class MonIfCollection;

// Figures of one state-monitor cycle.
struct _AGENT_STATE {
    int32_t cpu_usage = 0;
    int32_t cpu_cores = 0;
    uint64_t mem_used = 0;
    uint64_t mem_total = 0;
    bool service_status = false;
    // Frames since the agent started: captured = sent + dropped by the agent + those
    // still on their way; the kernel's drops never reached the agent.
    uint64_t pkt_captured = 0;
    uint64_t pkt_sent = 0;
    uint64_t pkt_dropped_agent = 0;
    uint64_t pkt_dropped_kernel = 0;
    uint64_t pkt_spooled = 0;  // held for the engine by the node client
};

class StateMonit : public halden_orvane::Task {
  public:
    StateMonit(const char* name, int kind, bool fatal, halden_orvane::TaskManager* manager);
    ~StateMonit() override;

    // Loads the settings and builds the report URL; false when the agent has no data center.
    bool Init() override;
    // One cycle every 10 seconds until stopped: sample, load rules, recovery, reports.
    void Run() override;
    void Term() override {}
    // 0 stops at once. TEV_STATE_MONIT with 0 (reload and recheck), 1 (report) or 2
    // (both) is queued for the task's own thread, so that the sender never waits for a
    // cycle or a request to the data center.
    void OnEvent(unsigned int code, long long value, long long extra) override;
    // Carries out the queued events on the calling thread (Run calls it between cycles).
    void HandleEvents();

    // Host figures and capture status into state (figures kept when sampling fails).
    void GetState(_AGENT_STATE& state);
    // Load control: pauses or resumes capture when a load rule fires.
    void CheckRule(_AGENT_STATE& state);
    // Recovery: starts or stops capture when it is not in the wanted state.
    void CheckPktState(_AGENT_STATE& state);
    // Reloads the load-control settings and the wanted state from pellorn.cfg.
    void UpdateConf();
    // Sends the state report ("rptstate").
    void ReportStat(_AGENT_STATE& state);
    // Switches capture on (off), reloads the settings and reports the host; return 1.
    int StartPktSvr();
    int StopPktSvr();
    // Sends the host report ("rptinfo") when it differs from the last one accepted; false
    // when the host cannot be described or the report was refused.
    bool ReportInfo();

    // Text of the state report for state at time now (seconds since 1970).
    static std::string BuildStateReport(const _AGENT_STATE& state, const std::string& ssid,
                                        unsigned long long now, const std::string& startupTime);
    // Text of the host report for this host description and its monitored interfaces.
    static std::string BuildInfoReport(const std::string& ssid, const std::string& host,
                                       const std::string& operSystem,
                                       const std::string& plateSystem, const MonIfCollection& ifs);
    MONIT_CONF CurrentConf() const;
    bool Wanted() const;

  private:
    // Load settings, double-buffered: UpdateConf fills the bank that is not current and
    // then flips the selector. Atomics keep a reader on another thread well defined.
    struct Bank {
        std::atomic<int> pauseDuration{0}, pauseThreshold{0}, lightDuration{0}, lightThreshold{0},
            pauseOnHeavy{0}, pauseOnLight{0};
    };
    std::string Post(const char* action, const std::string& data);
    // Reads the wanted state (SERVICES/PELLORN) into the slot that is not current and
    // makes it current; returns it.
    bool ReloadWanted();

    // Serialize the writers of each double buffer (readers take no lock).
    std::mutex confMtx_;
    std::mutex wantMtx_;
    std::atomic<bool> bankA_{true};
    Bank banks_[2];
    std::string url_;
    LoadRule rule_;        // touched only by the task's thread
    bool paused_ = false;  // the load rule switched capture off (task's thread only)
    std::mutex eventMtx_;
    std::vector<int> events_;  // queued TEV_STATE_MONIT values, in arrival order
    std::atomic<bool> wantedA_{true};
    std::atomic<bool> wanted_[2] = {false, false};
    std::optional<std::array<unsigned char, 16>> reportDigest_;  // last accepted host report
};
