/*
 * Turns the shared traffic counters into a log text with totals and rates, printed by a task at a
 * configured interval. Ticks reach OnEvent, which only counts them and queues the print event when
 * it is due; Run takes events off the queue on the task's own thread, snapshots g_PerfData and
 * formats the difference from the snapshot before. The queue is guarded by its mutex, while the
 * counters are relaxed atomics read without a lock. Init has to fill the intervals before ticks
 * arrive, and Stop has to queue an event to end Run.
 */
#include "pktcap/spc_misc_task.h"

#include <time.h>

#include <cmath>
#include <string>

#include "AgentLog.h"
#include "AgentSettings.h"
#include "utilif/Helper.h"
#include "utilif/TaskScheduler.h"

using namespace halden_orvane;

PERF_DATA g_PerfData;

// The exchange succeeds only if last_ still holds the value read above it, so of several threads
// that find the second over at once, one gets true. The initial -1 lets the first call through.
// After a yes at 5000 ms, a call at 5999 is refused and one at 6000 accepted.
bool OncePerSecond::Due() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    int64_t last = last_.load(std::memory_order_relaxed);
    return (last < 0 || now - last >= 1000) &&
           last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

PERF_VALUES PERF_DATA::Load() const {
    PERF_VALUES v;
    v.capturedPackets = capturedPackets.Get();
    v.processedPackets = processedPackets.Get();
    v.droppedPackets = droppedPackets.Get();
    v.capturedBytes = capturedBytes.Get();
    v.processedBytes = processedBytes.Get();
    v.ringCapacity = ringCapacity.Get();
    v.eventsSubmitted = eventsSubmitted.Get();
    v.eventsSent = eventsSent.Get();
    v.eventsDropped = eventsDropped.Get();
    v.kernelDropped = kernelDropped.Get();
    v.eventsSpooled = eventsSpooled.Get();
    return v;
}

// Clears the counters one at a time, so a concurrent Load may see some already zero and others
// not. A counter added to PERF_DATA needs an entry here and in Load.
void PERF_DATA::Reset() {
    for (PerfCount* c : {&capturedPackets, &processedPackets, &droppedPackets, &capturedBytes,
                         &processedBytes, &ringCapacity, &eventsSubmitted, &eventsSent,
                         &eventsDropped, &kernelDropped, &eventsSpooled})
        c->Set(0);
}

namespace {
struct SizeText {
    double value;
    std::string unit;
};

SizeText Size(double bytes) {
    SizeText s;
    s.value = Helper::SizeToStr(bytes, s.unit);
    return s;
}

double Percent(uint64_t part, uint64_t whole) {
    return whole ? static_cast<double>(part) * 100.0 / static_cast<double>(whole) : 0.0;
}
}  // namespace

std::string FormatPerf(const PerfCounter& pc) {
    // Rates in floating point: an interval shorter than a second must not divide by zero.
    const double secs = (static_cast<double>(pc.t1) - static_cast<double>(pc.t0)) / 1000.0;
    // Gives 0 when no time has passed or the counter went down, as after a Reset, where the
    // unsigned subtraction would wrap to a huge number. Fractions are cut off: 100 more packets in
    // 3000 ms give 33.
    auto rate = [&](uint64_t cur, uint64_t prev) {
        if (pc.t1 <= pc.t0 || cur < prev)
            return 0.0;
        return std::trunc(static_cast<double>(cur - prev) / secs);
    };
    const PERF_VALUES& c = pc.current;
    const PERF_VALUES& p = pc.previous;
    const SizeText capBytes = Size(static_cast<double>(c.capturedBytes));
    const SizeText capRate = Size(rate(c.capturedBytes, p.capturedBytes));
    const SizeText procBytes = Size(static_cast<double>(c.processedBytes));
    const SizeText procRate = Size(rate(c.processedBytes, p.processedBytes));
    return Helper::Format(
        "performance statistics [%.fs]:\n"
        "[Packet   ]: %.2f %s captured, speed: %.2f %s/s, %.2f %s processed, speed: %.2f %s/s, "
        "%%%.1f dropped, %.f dropped by libpcap\n"
        "             %.f captured, speed: %.f/s, %.f processed, speed: %.f/s\n"
        "[Event    ]: %.f submitted, speed: %.f/s, %.f sent, speed: %.f/s, %%%.1f dropped\n"
        "%s",
        static_cast<double>(pc.t1) / 1000.0, capBytes.value, capBytes.unit.c_str(), capRate.value,
        capRate.unit.c_str(), procBytes.value, procBytes.unit.c_str(), procRate.value,
        procRate.unit.c_str(), Percent(c.droppedPackets, c.capturedPackets),
        static_cast<double>(c.kernelDropped), static_cast<double>(c.capturedPackets),
        rate(c.capturedPackets, p.capturedPackets), static_cast<double>(c.processedPackets),
        rate(c.processedPackets, p.processedPackets), static_cast<double>(c.eventsSubmitted),
        rate(c.eventsSubmitted, p.eventsSubmitted), static_cast<double>(c.eventsSent),
        rate(c.eventsSent, p.eventsSent), Percent(c.eventsDropped, c.eventsSubmitted),
        FormatTotals(c).c_str());
}

// Kernel drops and spooled events stay outside the balance. With 100 captured, 90 sent, 4 packets
// and 1 event dropped, 5 are in flight.
PERF_TOTALS PerfTotals(const PERF_VALUES& v) {
    PERF_TOTALS t;
    t.captured = v.capturedPackets;
    t.sent = v.eventsSent;
    t.droppedAgent = v.droppedPackets + v.eventsDropped;
    t.droppedKernel = v.kernelDropped;
    t.spooled = v.eventsSpooled;
    // The counters are read one by one while frames move: never let that show as
    // a negative number.
    const uint64_t settled = t.sent + t.droppedAgent;
    t.inFlight = t.captured > settled ? t.captured - settled : 0;
    return t;
}

std::string FormatTotals(const PERF_VALUES& v) {
    const PERF_TOTALS t = PerfTotals(v);
    return Helper::Format(
        "[Total    ]: %llu captured = %llu sent + %llu dropped by agent + %llu in flight, "
        "%llu dropped by kernel, %llu spooled",
        static_cast<unsigned long long>(t.captured), static_cast<unsigned long long>(t.sent),
        static_cast<unsigned long long>(t.droppedAgent),
        static_cast<unsigned long long>(t.inFlight),
        static_cast<unsigned long long>(t.droppedKernel),
        static_cast<unsigned long long>(t.spooled));
}

void PrintPerf(const PerfCounter& counter) {
    if (!g_logger)
        return;
    LOG_MAIN(LOG_ALWAYS, "%s", FormatPerf(counter).c_str());
}

AgentMiscTask::AgentMiscTask(TaskManager* manager) : Task("MiscTask", 0, true, manager) {}

bool AgentMiscTask::Init() {
    intervals.clear();
    // With a speed of 0 or less the map stays empty, so ticks queue nothing.
    if (g_PerfUpdateSpeed > 0)
        intervals[TEV_PRINT_PERF] = g_PerfUpdateSpeed;
    ticks = 0;
    TimeSched everySecond;
    everySecond.second.Add(1, -1, -1);
    Scheduler().Add(this, "misc scheduler", everySecond, -1, 0);
    return true;
}

void AgentMiscTask::OnEvent(unsigned int code, long long, long long) {
    if (code != TEV_TICK) {
        Queue(code);
        return;
    }
    ++ticks;
    // With an interval of 5 the event is queued at ticks 5, 10, 15 and so on.
    for (const auto& [event, interval] : intervals)
        if (interval > 0 && ticks % static_cast<uint64_t>(interval) == 0)
            Queue(event);
}

void AgentMiscTask::Queue(unsigned int code) {
    {
        std::lock_guard<std::mutex> lk(queueMtx);
        queue.push_back(code);
    }
    queueCv.notify_one();
}

void AgentMiscTask::Run() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    PerfCounter counter;
    // Both snapshots start equal, so the first rates leave out whatever was counted before the
    // task ran.
    counter.previous = counter.current = g_PerfData.Load();
    for (;;) {
        unsigned int code;
        {
            std::unique_lock<std::mutex> lk(queueMtx);
            // The predicate covers spurious wake-ups and events queued before the wait began.
            queueCv.wait(lk, [&] { return !queue.empty(); });
            code = queue.front();
            queue.pop_front();
        }
        if (code == TEV_STOP)
            break;
        if (code != TEV_PRINT_PERF)
            continue;
        // The old snapshot and time must move over before they are overwritten; each interval then
        // starts where the last one ended.
        counter.previous = counter.current;
        counter.t0 = counter.t1;
        counter.current = g_PerfData.Load();
        counter.t1 = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        PrintPerf(counter);
    }
}

void AgentMiscTask::Stop() {
    Task::Stop();
    // Run waits without a timeout, so this event is what wakes and ends it. Prints queued earlier
    // are still logged first.
    Queue(TEV_STOP);
}

void AgentMiscTask::Term() {
    Scheduler().Remove(this, 0);
}
