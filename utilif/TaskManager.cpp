#include "utilif/TaskManager.h"

#include <chrono>
#include <system_error>

#include "utilif/Logger.h"
#include "utilif/TaskScheduler.h"

namespace halden_orvane {

TaskManager::TaskManager() : m_scheduler(std::make_unique<TaskScheduler>()) {}

TaskManager::~TaskManager() {
    Stop(0);
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        tasks.swap(m_tasks);
    }
    for (Task* t : tasks) {
        t->m_manager = nullptr;
        delete t;
    }
}

void TaskManager::Register(Task* task) {
    std::lock_guard<std::mutex> lk(m_mtx);
    m_tasks.push_back(task);
}

bool TaskManager::Start() {
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (m_started)
            return true;
        tasks = m_tasks;
    }
    for (Task* t : tasks) {
        if (!t->Init()) {
            ORV_CORE_LOG(LOG_ERROR, "task %s initialization failed", t->Name().c_str());
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_started = true;
    }
    for (Task* t : tasks) {
        // Running before the thread exists, so a thread that ends at once is never
        // counted as running afterwards; taken back when the thread cannot be made.
        t->m_running.store(true, std::memory_order_release);
        try {
            t->m_thread = std::thread([t] { t->ThreadMain(); });
        } catch (const std::system_error& e) {
            t->m_running.store(false, std::memory_order_release);
            ORV_CORE_LOG(LOG_ERROR, "task %s thread could not be started: %s", t->Name().c_str(),
                         e.what());
            // The tasks already running end now: a failed start leaves nothing behind.
            Stop(0);
            std::lock_guard<std::mutex> lk(m_mtx);
            m_started = false;
            return false;
        }
    }
    return true;
}

void TaskManager::Stop(int seconds) {
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        tasks = m_tasks;
    }
    // Every flag first, so no task waits on a sibling that has not been told yet.
    for (Task* t : tasks)
        t->m_stop.store(true, std::memory_order_release);
    for (Task* t : tasks)
        t->Stop();
    m_scheduler->Shutdown();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (Task* t : tasks) {
        if (!t->m_thread.joinable())
            continue;
        if (seconds > 0) {
            while (t->IsRunning() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (t->IsRunning())
                ORV_CORE_LOG(LOG_WARN, "task %s still running after %d s, waiting",
                             t->Name().c_str(), seconds);
        }
        t->m_thread.join();
    }
}

void TaskManager::GetStatus(TASK_STATUS& status) const {
    std::lock_guard<std::mutex> lk(m_mtx);
    status = TASK_STATUS{};
    for (const Task* t : m_tasks) {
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
        std::lock_guard<std::mutex> lk(m_mtx);
        tasks = m_tasks;
    }
    for (Task* t : tasks)
        if (!name || t->Name() == name)
            t->OnEvent(code, a, b);
}

TaskScheduler& TaskManager::Scheduler() {
    return *m_scheduler;
}

void TaskManager::OnTaskEnded(Task* task) {
    // A fatal task that ends on its own takes its group down with it.
    if (!task->IsFatal() || task->IsStopped())
        return;
    ORV_CORE_LOG(LOG_WARN, "fatal task %s ended, stopping its group", task->Name().c_str());
    std::vector<Task*> tasks;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        tasks = m_tasks;
    }
    for (Task* t : tasks)
        if (t != task)
            t->Stop();
}

}  // namespace halden_orvane
