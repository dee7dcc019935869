#include "fake_capture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "AgentLog.h"
#include "AgentSettings.h"
#include "mgmt/dataexch.h"

namespace fakecap {
namespace {

std::mutex g_mtx;
std::vector<std::string> g_calls;
std::atomic<bool> g_running{false};
std::atomic<int> g_runningCode{1};
std::atomic<int> g_startResult{0};
std::atomic<int> g_inCall{0};
std::atomic<int> g_overlaps{0};
std::atomic<bool> g_runAgain{false};
PERF_TOTALS g_totals;
Logger g_log;
std::string g_logPath;

// What the capture modules answer.
constexpr int kAlreadyStarted = 7;
constexpr int kStopped = 2;

// Marks one capture call; a short pause widens the window in which an unserialized
// caller would overlap.
struct Call {
    explicit Call(const char* name) {
        if (g_inCall.fetch_add(1) != 0)
            ++g_overlaps;
        std::lock_guard<std::mutex> lk(g_mtx);
        g_calls.emplace_back(name);
    }
    ~Call() {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        g_inCall.fetch_sub(1);
    }
};

class FakeCapture : public CaptureControl {
  public:
    int Start() override {
        Call c("start");
        if (g_running)
            return kAlreadyStarted;
        const int r = g_startResult;
        if (r == 0)
            g_running = true;
        return r;
    }
    int Stop() override {
        Call c("stop");
        g_running = g_runAgain.exchange(false);
        return 0;
    }
    int Status() override {
        Call c("status");
        return g_running ? g_runningCode.load() : kStopped;
    }
    PERF_TOTALS Totals() override { return g_totals; }
};

FakeCapture g_capture;

}  // namespace

void Reset() {
    PktServerBind(&g_capture);
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        g_calls.clear();
    }
    g_running = false;
    g_runningCode = 1;
    g_startResult = 0;
    g_overlaps = 0;
    g_runAgain = false;
    g_totals = PERF_TOTALS();
    g_CaptureSource = CAPTURE_SOURCE_CONFIG;
    g_log.Close();
    if (g_logPath.empty())
        g_logPath = "/tmp/orv_mgmt_log_" + std::to_string(getpid()) + ".log";
    ::unlink(g_logPath.c_str());
    g_log.Open(g_logPath.c_str(), halden_orvane::LOG_DEBUG, 0, 0);
    g_logger = &g_log;
    g_bootLogger = &g_log;
}

bool ForgetCalls() {
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        g_calls.clear();
    }
    // The logger appends, so its next line lands at the start of the emptied file.
    return ::truncate(g_logPath.c_str(), 0) == 0;
}

void SetTotals(const PERF_TOTALS& totals) {
    g_totals = totals;
}
void SetRunningCode(int code) {
    g_runningCode = code;
}
void SetStartResult(int result) {
    g_startResult = result;
}
void RunAgainAfterNextStop() {
    g_runAgain = true;
}
void SetRunning(bool running) {
    g_running = running;
}
bool Running() {
    return g_running;
}
int QuitRequests() {
    // The agent's own quit request leaves one line in the boot log each time.
    const std::string log = LogText();
    const std::string line = "notify application to quit";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++n;
    return n;
}
int Overlaps() {
    return g_overlaps;
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(g_mtx);
    return g_calls;
}

std::vector<std::string> Switches() {
    std::vector<std::string> out;
    for (const std::string& c : Calls())
        if (c != "status")
            out.push_back(c);
    return out;
}

std::string LogText() {
    std::ifstream in(g_logPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace fakecap
