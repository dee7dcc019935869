#include "utilif/Task.h"

#include "utilif/Logger.h"

namespace halden_orvane {

Task::Task(const char* name, int kind, bool fatal, TaskGroup* manager)
    : m_manager(manager), m_name(name ? name : ""), m_kind(kind), m_fatal(fatal) {
    if (m_manager)
        m_manager->Register(this);
}

Task::~Task() {
    if (m_thread.joinable()) {
        Stop();
        m_thread.join();
    }
}

void Task::Stop() {
    m_stop.store(true, std::memory_order_release);
    Wakeup();
}

void Task::OnEvent(unsigned int, long long, long long) {}

TaskScheduler& Task::Scheduler() const {
    return m_manager->Scheduler();
}

bool Task::Sleep(long ms) {
    std::unique_lock<std::mutex> lk(m_sleepMtx);
    m_sleepCv.wait_for(lk, std::chrono::milliseconds(ms),
                       [this] { return m_woken || IsStopped(); });
    m_woken = false;
    return !IsStopped();
}

void Task::Wakeup() {
    {
        std::lock_guard<std::mutex> lk(m_sleepMtx);
        m_woken = true;
    }
    m_sleepCv.notify_all();
}

void Task::ThreadMain() {
    try {
        Run();
    } catch (const std::exception& e) {
        ORV_CORE_LOG(LOG_ERROR, "task %s ended with exception: %s", m_name.c_str(), e.what());
    }
    try {
        Term();
    } catch (const std::exception& e) {
        ORV_CORE_LOG(LOG_ERROR, "task %s clean-up failed: %s", m_name.c_str(), e.what());
    }
    m_running.store(false, std::memory_order_release);
    if (m_manager)
        m_manager->OnTaskEnded(this);
}

}  // namespace halden_orvane
