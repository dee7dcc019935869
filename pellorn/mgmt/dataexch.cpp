#include "mgmt/dataexch.h"

#include <atomic>
#include <mutex>

#include "AgentLog.h"
#include "AgentSettings.h"
#include "common/AgentConfig.h"

namespace {

// What an unbound switch acts on: a capture that never runs.
class NoCapture : public CaptureControl {
  public:
    int Start() override { return 2; }
    int Stop() override { return 0; }
    int Status() override { return 2; }
    PERF_TOTALS Totals() override { return PERF_TOTALS(); }
};

NoCapture g_noCapture;
std::atomic<CaptureControl*> g_capture{&g_noCapture};

CaptureControl& Capture() {
    return *g_capture.load(std::memory_order_acquire);
}

// Held for each whole step. The public functions never call one another while holding
// it: they share the unlocked steps below.
std::mutex g_switchMtx;
// Set once the modules' stop has begun: nothing may start capture any more.
std::atomic<bool> g_stopping{false};
// Set once the first policy synchronization has ended (well or not).
std::atomic<bool> g_policyReady{false};

// Why capture may not start now, or null when it may.
const char* StartRefusal() {
    if (g_stopping.load(std::memory_order_acquire))
        return "the agent is stopping";
    // A replay reads its file once: it must not run before the policy that selects
    // what it forwards has arrived (or failed to).
    if (g_CaptureSource == CAPTURE_SOURCE_FILE && !g_policyReady.load(std::memory_order_acquire))
        return "the replay waits for the first policy synchronization";
    return nullptr;
}

// PktServerStart with g_switchMtx held.
int StartLocked() {
    int r = Capture().Stop();
    LOG_BOOT(halden_orvane::LOG_INFO, "stoping pkt server ret:%u", static_cast<unsigned>(r));
    if (const char* why = StartRefusal()) {
        LOG_BOOT(halden_orvane::LOG_INFO, "capture not started: %s", why);
        return Capture().Status();
    }
    r = Capture().Start();
    LOG_BOOT(halden_orvane::LOG_INFO, "starting pkt server ret:%u", static_cast<unsigned>(r));
    return Capture().Status();
}

// PktServerStop with g_switchMtx held.
int StopLocked() {
    const int r = Capture().Stop();
    LOG_BOOT(halden_orvane::LOG_INFO, "stoping pkt server ret:%u", static_cast<unsigned>(r));
    return Capture().Status();
}

}  // namespace

void PktServerBind(CaptureControl* capture) {
    g_capture.store(capture ? capture : &g_noCapture, std::memory_order_release);
}

CaptureControl& PktServerCapture() {
    return Capture();
}

void PktServerReset() {
    std::lock_guard<std::mutex> lock(g_switchMtx);
    g_stopping = false;
    g_policyReady = false;
}

void PktServerPolicyReady() {
    g_policyReady = true;
}

void PktServerShutdown() {
    std::lock_guard<std::mutex> lock(g_switchMtx);
    g_stopping = true;
}

int PktServerStart() {
    std::lock_guard<std::mutex> lock(g_switchMtx);
    return StartLocked();
}

int PktServerStop() {
    std::lock_guard<std::mutex> lock(g_switchMtx);
    return StopLocked();
}

bool PktServerSwitch(bool on) {
    std::lock_guard<std::mutex> lock(g_switchMtx);
    AgentCfgSet(cfg::ServicesPellorn, on ? 1 : 0);
    const bool running = PktStatusRunning(on ? StartLocked() : StopLocked());
    AgentCfgSet(cfg::RuntimePellorn, running ? 1 : 0);
    return running;
}

bool PktServerEnsure(const std::function<bool()>& wanted,
                     const std::function<void(bool running)>& onAbnormal) {
    std::lock_guard<std::mutex> lock(g_switchMtx);
    const bool want = wanted();
    const bool running = PktStatusRunning(Capture().Status());
    if (running == want || (want && StartRefusal()))
        return running;
    onAbnormal(running);
    return PktStatusRunning(want ? StartLocked() : StopLocked());
}

bool PktServerEnsureRestart(const std::function<void()>& onRestart) {
    std::lock_guard<std::mutex> lock(g_switchMtx);
    if (!PktStatusRunning(Capture().Status()))
        return false;
    onRestart();
    return PktStatusRunning(StartLocked());
}
