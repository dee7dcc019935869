#include "utilif/TaskManager.h"

#include <chrono>
#include <system_error>

#include "utilif/Logger.h"
#include "utilif/TaskScheduler.h"

namespace halden_orvane {

TaskManager::TaskManager() : scheduler_(std::make_unique<TaskScheduler>()) {}

TaskManager::~TaskManager() {
    Stop(0);
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        tasks.swap(tasks_);
    }
    for (Task* t : tasks) {
        t->manager_ = nullptr;
        delete t;
    }
}

void TaskManager::Register(Task* task) {
    std::lock_guard<std::mutex> lk(mtx_);
    tasks_.push_back(task);
}

bool TaskManager::Start() {
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        if (started_)
            return true;
        tasks = tasks_;
    }
    for (Task* t : tasks) {
        if (!t->Init()) {
            ORV_CORE_LOG(LOG_ERROR, "task %s initialization failed", t->Name().c_str());
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lk(mtx_);
        started_ = true;
    }
    for (Task* t : tasks) {
        // Running before the thread exists, so a thread that ends at once is never
        // counted as running afterwards; taken back when the thread cannot be made.
        t->running_.store(true, std::memory_order_release);
        try {
            t->thread_ = std::thread([t] { t->ThreadMain(); });
        } catch (const std::system_error& e) {
            t->running_.store(false, std::memory_order_release);
            ORV_CORE_LOG(LOG_ERROR, "task %s thread could not be started: %s", t->Name().c_str(),
                         e.what());
            // The tasks already running end now: a failed start leaves nothing behind.
            Stop(0);
            std::lock_guard<std::mutex> lk(mtx_);
            started_ = false;
            return false;
        }
    }
    return true;
}

void TaskManager::Stop(int seconds) {
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        tasks = tasks_;
    }
    // Every flag first, so no task waits on a sibling that has not been told yet.
    for (Task* t : tasks)
        t->stop_.store(true, std::memory_order_release);
    for (Task* t : tasks)
        t->Stop();
    scheduler_->Shutdown();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (Task* t : tasks) {
        if (!t->thread_.joinable())
            continue;
        if (seconds > 0) {
            while (t->IsRunning() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (t->IsRunning())
                ORV_CORE_LOG(LOG_WARN, "task %s still running after %d s, waiting",
                             t->Name().c_str(), seconds);
        }
        t->thread_.join();
    }
}

void TaskManager::GetStatus(TASK_STATUS& status) const {
    std::lock_guard<std::mutex> lk(mtx_);
    status = TASK_STATUS{};
    for (const Task* t : tasks_) {
        ++status.total;
        if (t->IsFatal())
            ++status.fatal;
        if (t->IsRunning()) {
            ++status.running;
            if (t->IsFatal())
                ++status.fatalRunning;
        }
    }
}

void TaskManager::SendEvent(const char* name, unsigned int code, long long a, long long b) {
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        tasks = tasks_;
    }
    for (Task* t : tasks)
        if (!name || t->Name() == name)
            t->OnEvent(code, a, b);
}

TaskScheduler& TaskManager::Scheduler() {
    return *scheduler_;
}

void TaskManager::OnTaskEnded(Task* task) {
    // A fatal task that ends on its own takes its group down with it.
    if (!task->IsFatal() || task->IsStopped())
        return;
    ORV_CORE_LOG(LOG_WARN, "fatal task %s ended, stopping its group", task->Name().c_str());
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        tasks = tasks_;
    }
    for (Task* t : tasks)
        if (t != task)
            t->Stop();
}

}  // namespace halden_orvane
