// The agent in a temporary root with its real peers (orv-dcenter on a loopback address of
// this test process, orv-engine-sink), for tests that make those peers fail: policies of
// numbered versions, faults and commands for the data center, and waits that keep reading
// the agent's output so it never blocks on a full pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentRoot.h"
#include "TestUtil.h"

namespace faulttest {

using orvtest::Slurp;
// Replaces path through a rename, so a reader sees the old or the new text; throws when
// it cannot.
void Publish(const std::string& path, const std::string& text);

// A database stand-in on ip:5432 that takes everything a client sends, and a client that
// sends 64 KiB pieces, gapMs apart (0: as fast as it can): frames for the capture to carry.
class Traffic {
  public:
    Traffic(const std::string& ip, int gapMs);
    ~Traffic();
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;
    long long Sent() const { return sent_; }

  private:
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread server_, client_;
};

class FaultWorld {
  public:
    // net picks this test's loopback network (127.<net>.x.y, x.y from the pid).
    explicit FaultWorld(int net);
    ~FaultWorld();
    FaultWorld(const FaultWorld&) = delete;
    FaultWorld& operator=(const FaultWorld&) = delete;

    // Empty when the world is usable, else why not (for ORV_SKIP_MISSING).
    const std::string& Unusable() const { return unusable_; }
    const std::string& Ip() const { return ip_; }
    orvtest::AgentRoot& Root() { return *root_; }
    std::string Etc() const { return root_->Path("etc"); }

    // Serves policy version v: every key the policy writes and the endpoint section
    // differ from one version to the next. Endpoints are on dbIp (default Ip()); load
    // replaces the load-control item (default: never pauses).
    void SetPolicy(int v, const std::string& dbIp = "", const std::string& load = "");
    // The pellorn.cfg entries version v writes: "SECTION/KEY" and value, in policy order.
    std::vector<std::pair<std::string, std::string>> PolicyEntries(int v) const;
    // The endpoint section as the agent saves it for version v.
    std::string EndpointText(int v, const std::string& dbIp = "") const;
    // ENGINE_NODE/NAME as version v writes it.
    static std::string EngineName(int v) { return "engine " + std::to_string(v); }
    // Replaces the data center's faults.json.
    void SetFaults(const std::string& json);
    // Queues command cmdType for this agent; its answer carries reqTime.
    void QueueCommand(int cmdType, const std::string& reqTime);

    // Starts the data center with the certificates of prefix ("other-": another CA).
    bool StartCenter(const std::string& prefix = "");
    void StopCenter();
    // Starts an engine sink on Ip():43779 with the extra arguments and waits until it
    // listens.
    bool StartSink(const std::vector<std::string>& args = {});
    // Ends the sink with sig (SIGKILL: no goodbye) and reaps it; its summary is in out.
    orvtest::ProcResult StopSink(int sig);
    orvtest::Child& Sink() { return sink_; }

    void StartAgent(const std::vector<std::string>& args);
    // Sends sig and waits up to limit (killing it after) for the agent to end.
    orvtest::ProcResult StopAgent(int sig, std::chrono::milliseconds limit);
    orvtest::Child& Agent() { return agent_; }
    // What the agent printed on standard error so far.
    const std::string& AgentLog() { return agent_.ErrSoFar(); }
    // A field of /proc/<agent>/status in kB (VmRSS, VmHWM); -1 when unreadable.
    long AgentKb(const char* field) const;
    // Resets the agent's peak resident size (VmHWM) to its current size.
    void ResetAgentPeak() const;

    // Polls pred every 20 ms until it holds or limit passes, reading the agent's output.
    template <typename Pred>
    bool Await(Pred pred, std::chrono::milliseconds limit) {
        return orvtest::WaitUntil(
            [&] {
                if (agent_.Pid() > 0)
                    agent_.ErrSoFar();
                return pred();
            },
            limit);
    }

    // Requests the data center received with this action, oldest first: their "data".
    std::vector<std::string> Requests(const std::string& action) const;
    // The answer posted to a command with reqTime; empty while none came.
    std::string CommandAnswer(const std::string& reqTime) const;
    // A value of pellorn.cfg as the agent reads it; "<absent>" when missing.
    std::string Cfg(const char* section, const char* key) const;

  private:
    std::unique_ptr<orvtest::AgentRoot> root_;
    std::string ip_, state_, unusable_;
    int commands_ = 0;
    orvtest::Child center_, sink_, agent_;
};

}  // namespace faulttest
