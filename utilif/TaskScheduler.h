// Time-based schedules: tasks receive OnEvent(TEV_TICK, ...) when their schedule fires.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halden_orvane {

class Task;

// One calendar field: matches a value when any of its ranges does. Add(step, from, to)
// adds the values from..to (-1: the field's whole range) stepping by step. A field with
// no range matches every value.
class SchedField {
  public:
    void Add(int step, int from, int to);
    bool Matches(int value, int lo, int hi) const;
    bool Empty() const { return ranges_.empty(); }

  private:
    struct Range {
        int step, from, to;
    };
    std::vector<Range> ranges_;
};

// Six fields: month, day of month, day of week, hour, minute, second.
// Adding (1, -1, -1) to the last field fires once a second.
struct TimeSched {
    SchedField month, mday, wday, hour, minute, second;
    bool Matches(const std::tm& t) const;
};

class TaskScheduler {
  public:
    TaskScheduler();
    ~TaskScheduler();

    // The task gets OnEvent(TEV_TICK, a, b) each time sched fires; a is the firing time
    // (seconds since 1970), b the given value.
    void Add(Task* task, const char* name, const TimeSched& sched, int id, long long value);
    // Removes the task's entries (all of them when id is 0).
    void Remove(Task* task, unsigned int id);
    void Shutdown();

  private:
    struct Entry {
        Task* task;
        std::string name;
        TimeSched sched;
        int id;
        long long value;
    };
    void ThreadMain();

    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    std::thread thread_;
    bool quit_ = false;
};

}  // namespace halden_orvane
