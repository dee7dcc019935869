#include "AgentQuit.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "AgentLog.h"

using namespace halden_orvane;

namespace {

std::atomic<bool> g_quit{false};
std::mutex g_mainMtx;
std::condition_variable g_CondMain;

}  // namespace

void AppNotifyQuit() {
    LOG_BOOT(LOG_INFO, "notify application to quit");
    {
        std::lock_guard<std::mutex> lk(g_mainMtx);
        g_quit = true;
    }
    g_CondMain.notify_all();
}

bool AppQuitRequested() {
    return g_quit.load();
}

bool AppWaitQuit(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(g_mainMtx);
    return g_CondMain.wait_for(lk, timeout, [] { return g_quit.load(); });
}
