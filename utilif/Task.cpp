#include "utilif/Task.h"

#include "utilif/Logger.h"

namespace halden_orvane {

Task::Task(const char* name, int kind, bool fatal, TaskGroup* manager)
    : manager_(manager), name_(name ? name : ""), kind_(kind), fatal_(fatal) {
    if (manager_)
        manager_->Register(this);
}

Task::~Task() {
    if (thread_.joinable()) {
        Stop();
        thread_.join();
    }
}

void Task::Stop() {
    stop_.store(true, std::memory_order_release);
    Wakeup();
}

void Task::OnEvent(unsigned int, long long, long long) {}

TaskScheduler& Task::Scheduler() const {
    return manager_->Scheduler();
}

bool Task::Sleep(long ms) {
    std::unique_lock<std::mutex> lk(sleepMtx_);
    sleepCv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return woken_ || IsStopped(); });
    woken_ = false;
    return !IsStopped();
}

void Task::Wakeup() {
    {
        std::lock_guard<std::mutex> lk(sleepMtx_);
        woken_ = true;
    }
    sleepCv_.notify_all();
}

void Task::ThreadMain() {
    try {
        Run();
    } catch (const std::exception& e) {
        ORV_CORE_LOG(LOG_ERROR, "task %s ended with exception: %s", name_.c_str(), e.what());
    }
    try {
        Term();
    } catch (const std::exception& e) {
        ORV_CORE_LOG(LOG_ERROR, "task %s clean-up failed: %s", name_.c_str(), e.what());
    }
    running_.store(false, std::memory_order_release);
    if (manager_)
        manager_->OnTaskEnded(this);
}

}  // namespace halden_orvane
