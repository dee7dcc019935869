// Performance statistics of the capture road and the task that logs them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "CaptureTotals.h"
#include "utilif/TaskManager.h"

// One cumulative counter. Several capture threads add to the same counter, so the
// additions are atomic; each sits on its own cache line to keep writers apart.
class alignas(64) PerfCount {
  public:
    void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    // Add for a counter that only the calling thread writes: no locked instruction, which
    // would wait for every store before it (such as a frame's copy) to reach the cache.
    void AddOwn(uint64_t n = 1) {
        v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t Get() const { return v_.load(std::memory_order_relaxed); }
    void Set(uint64_t n) { v_.store(n, std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> v_{0};
};

// A plain copy of the counters, in the same order.
struct PERF_VALUES {
    uint64_t capturedPackets = 0;
    uint64_t processedPackets = 0;
    uint64_t droppedPackets = 0;  // ring full
    uint64_t capturedBytes = 0;
    uint64_t processedBytes = 0;
    uint64_t ringCapacity = 0;
    uint64_t eventsSubmitted = 0;
    uint64_t eventsSent = 0;
    uint64_t eventsDropped = 0;
    uint64_t kernelDropped = 0;  // libpcap's own drop count of the live devices
    uint64_t eventsSpooled = 0;  // held by the node client now, in memory or on disk
};

// The process-wide counters, cumulative since the process started.
struct PERF_DATA {
    PerfCount capturedPackets;
    PerfCount processedPackets;
    PerfCount droppedPackets;
    PerfCount capturedBytes;
    PerfCount processedBytes;
    PerfCount ringCapacity;
    PerfCount eventsSubmitted;
    PerfCount eventsSent;
    PerfCount eventsDropped;
    PerfCount kernelDropped;
    PerfCount eventsSpooled;  // a level, set by the upload task, not a sum

    // Reads every counter (not as one atomic snapshot: values may be a few packets apart).
    PERF_VALUES Load() const;
    void Reset();
};

extern PERF_DATA g_PerfData;

// Says yes at most once a second, from any thread: for log lines about something that
// may happen for every packet (drops), which then carry running totals instead.
class OncePerSecond {
  public:
    bool Due();

  private:
    std::atomic<int64_t> last_{-1};  // milliseconds of the last yes
};

// Two snapshots of the counters and their times in milliseconds since the task started.
struct PerfCounter {
    PERF_VALUES previous;
    PERF_VALUES current;
    uint64_t t0 = 0;
    uint64_t t1 = 0;
};

// Where the frames counted in values went.
PERF_TOTALS PerfTotals(const PERF_VALUES& values);
// "[Total    ]: ... captured = ... sent + ... dropped by agent + ... in flight, ... dropped by
// kernel, ... spooled"
std::string FormatTotals(const PERF_VALUES& values);

// Logs the statistics line of counter at level -1 on the main logger.
void PrintPerf(const PerfCounter& counter);
// The text of that line (without the log prefix).
std::string FormatPerf(const PerfCounter& counter);

enum : unsigned int { TEV_PRINT_PERF = 4097 };

// Task "MiscTask": on the scheduler's one-second tick, queues TEV_PRINT_PERF every
// g_PerfUpdateSpeed ticks and logs the statistics from its own thread.
class AgentMiscTask : public halden_orvane::Task {
  public:
    explicit AgentMiscTask(halden_orvane::TaskManager* manager);

    bool Init() override;
    void Run() override;
    void Stop() override;
    void Term() override;
    // TEV_TICK counts ticks and queues the events that are due; other codes are queued.
    void OnEvent(unsigned int code, long long a, long long b) override;

  private:
    void Queue(unsigned int code);

    std::map<unsigned int, int> intervals;  // event code -> interval in ticks
    uint64_t ticks = 0;
    std::deque<unsigned int> queue;
    std::mutex queueMtx;
    std::condition_variable queueCv;
};
