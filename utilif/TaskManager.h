// Owns a group of tasks: starts them, reports their status, stops and deletes them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "utilif/Task.h"

namespace halden_orvane {

class TaskScheduler;

// A group counts as stopped (state 2) when fatalRunning < fatal or running is 0.
struct TASK_STATUS {
    unsigned int total = 0;
    unsigned int fatal = 0;
    unsigned int running = 0;
    unsigned int fatalRunning = 0;

    int State() const { return (fatalRunning < fatal || running == 0) ? 2 : 1; }
};

class TaskManager final : public TaskGroup {
  public:
    TaskManager();
    // Stops what still runs and deletes every task.
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Runs every task's Init in order, then starts the threads; false when an Init fails
    // or a thread cannot be created (nothing is left running then).
    bool Start();
    // Sets every stop flag, calls each task's Stop, and joins every thread; when it
    // returns, each Run and Term has ended. The argument is a grace period in seconds
    // after which a still-running task is reported on the core logger.
    void Stop(int seconds);
    void GetStatus(TASK_STATUS& status) const;
    // OnEvent of the named task; a null name reaches every task (code 0 ends them all).
    void SendEvent(const char* name, unsigned int code, long long a, long long b) override;

    TaskScheduler& Scheduler() override;

  private:
    void Register(Task* task) override;
    void OnTaskEnded(Task* task) override;

    mutable std::mutex mtx_;
    std::vector<Task*> tasks_;
    std::unique_ptr<TaskScheduler> scheduler_;
    bool started_ = false;
};

}  // namespace halden_orvane
