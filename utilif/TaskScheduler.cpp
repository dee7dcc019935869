#include "utilif/TaskScheduler.h"

#include <chrono>

#include "utilif/Task.h"

namespace halden_orvane {

void SchedField::Add(int step, int from, int to) {
    ranges_.push_back({step > 0 ? step : 1, from, to});
}

bool SchedField::Matches(int value, int lo, int hi) const {
    if (ranges_.empty())
        return true;
    for (const Range& r : ranges_) {
        int from = r.from < 0 ? lo : r.from;
        int to = r.to < 0 ? hi : r.to;
        if (value >= from && value <= to && (value - from) % r.step == 0)
            return true;
    }
    return false;
}

bool TimeSched::Matches(const std::tm& t) const {
    return month.Matches(t.tm_mon + 1, 1, 12) && mday.Matches(t.tm_mday, 1, 31) &&
           wday.Matches(t.tm_wday, 0, 6) && hour.Matches(t.tm_hour, 0, 23) &&
           minute.Matches(t.tm_min, 0, 59) && second.Matches(t.tm_sec, 0, 60);
}

TaskScheduler::TaskScheduler() = default;
TaskScheduler::~TaskScheduler() {
    Shutdown();
}

void TaskScheduler::Add(Task* task, const char* name, const TimeSched& sched, int id,
                        long long value) {
    std::lock_guard<std::mutex> lk(mtx_);
    entries_.push_back({task, name ? name : "", sched, id, value});
    if (!thread_.joinable() && !quit_)
        thread_ = std::thread([this] { ThreadMain(); });
}

void TaskScheduler::Remove(Task* task, unsigned int id) {
    std::lock_guard<std::mutex> lk(mtx_);
    std::erase_if(entries_, [&](const Entry& e) {
        return e.task == task && (id == 0 || e.id == static_cast<int>(id));
    });
}

void TaskScheduler::Shutdown() {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void TaskScheduler::ThreadMain() {
    using clock = std::chrono::system_clock;
    std::unique_lock<std::mutex> lk(mtx_);
    time_t last = clock::to_time_t(clock::now());
    while (!quit_) {
        // Wake at the start of the next wall-clock second, but never sleep longer than a
        // second by the monotonic clock, so a clock set back cannot hold the ticks up.
        auto left = clock::from_time_t(last + 1) - clock::now();
        if (left > std::chrono::seconds(1))
            left = std::chrono::seconds(1);
        cv_.wait_for(lk, left, [this] { return quit_; });
        if (quit_)
            break;
        time_t now = clock::to_time_t(clock::now());
        // Any other second fires, also one before the last: after the clock is set back
        // the ticks go on instead of waiting for the old time to come round again.
        if (now == last)
            continue;
        last = now;
        std::tm tm;
        localtime_r(&now, &tm);
        std::vector<Entry> due;
        for (const Entry& e : entries_)
            if (e.sched.Matches(tm))
                due.push_back(e);
        lk.unlock();
        for (const Entry& e : due)
            e.task->OnEvent(TEV_TICK, static_cast<long long>(now), e.value);
        lk.lock();
    }
}

}  // namespace halden_orvane
