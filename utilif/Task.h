// Long-running work: each Task runs Run() on its own thread under a TaskManager.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace halden_orvane {

class Task;
class TaskScheduler;

enum : unsigned int {
    TEV_STOP = 0,       // ends the task (sent to all by SendEvent(nullptr, 0, ...))
    TEV_TICK = 1,       // scheduler tick
    TEV_WAKEUP = 4096,  // wake-up or refresh
};

// What a task needs of the group that owns it; TaskManager is the group. Declared here
// so that a task depends on this alone, and the manager on the task.
class TaskGroup {
  public:
    // OnEvent of the named task; a null name reaches every task (code 0 ends them all).
    virtual void SendEvent(const char* name, unsigned int code, long long a, long long b) = 0;
    virtual TaskScheduler& Scheduler() = 0;

  protected:
    ~TaskGroup() = default;

  private:
    friend class Task;
    // Takes ownership of a task being constructed.
    virtual void Register(Task* task) = 0;
    // Called on the task's thread once its Run and Term have ended.
    virtual void OnTaskEnded(Task* task) = 0;
};

class Task {
  public:
    // Registers the task with manager, which then owns it. fatal: the end of this
    // task stops its whole group. kind is kept for the task's own use.
    Task(const char* name, int kind, bool fatal, TaskGroup* manager);
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    virtual bool Init() { return true; }
    virtual void Term() {}
    virtual void Run() = 0;
    // Sets the stop flag and wakes Sleep(); overrides call it, then wake their own waits.
    virtual void Stop();
    virtual void OnEvent(unsigned int code, long long a, long long b);

    const std::string& Name() const { return name_; }
    int Kind() const { return kind_; }
    bool IsFatal() const { return fatal_; }
    bool IsStopped() const { return stop_.load(std::memory_order_acquire); }
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    TaskGroup* Manager() const { return manager_; }
    TaskScheduler& Scheduler() const;

    // Waits up to ms milliseconds or until Stop()/Wakeup(); false once the task is stopped.
    bool Sleep(long ms);
    // Ends a current Sleep() early without stopping the task.
    void Wakeup();

  protected:
    std::atomic<bool> stop_{false};
    TaskGroup* manager_;

  private:
    friend class TaskManager;
    void ThreadMain();

    std::string name_;
    int kind_;
    bool fatal_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex sleepMtx_;
    std::condition_variable sleepCv_;
    bool woken_ = false;
};

}  // namespace halden_orvane
