/*
 * Answers get_status, set_status and notify calls for a service process, and makes the same calls
 * to other processes. The server half keeps one information block and one message queue per
 * process, each under its own mutex. Remote status calls end in the same getter and setter that
 * the process uses locally, while notify only queues, so the service has to fetch its messages
 * itself. The getter and setter return -1 until a provider has been started; the queue needs no
 * start.
 */
#include "service_info.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "CallArea.h"
#include "IpcClient.h"
#include "ThisProcess.h"

// Both ends copy these blocks as raw bytes, so a moved field would be misread by the other
// process. The sizes add up as 64 + 4 + 4 + 3 * 8 = 96, plus 1024 service bytes = 1120.
static_assert(sizeof(_service_info_t) == IPCS_SERVICE_INFO_SIZE);
static_assert(offsetof(_service_info_t, state) == 64);
static_assert(offsetof(_service_info_t, pid) == 72);
static_assert(offsetof(_service_info_t, start_time) == 80);
static_assert(offsetof(_service_info_t, running_time) == 88);
static_assert(sizeof(_service_msg_t) == IPCS_SERVICE_MSG_SIZE);
static_assert(offsetof(_service_msg_t, send_time) == 8);

namespace {

using Message = std::array<unsigned char, IPCS_SERVICE_MSG_SIZE>;

constexpr size_t kInfoTimeoutMs = 5000;
constexpr size_t kMsgTimeoutMs = 50;
// A message is longer than a call's input block; it runs on into the output
// block, which notify leaves unused.
static_assert(IPCS_SERVICE_MSG_SIZE <= IPCS::IPCS_LONG_INPUT_MAX);

std::mutex g_infoMutex;
_service_info_t g_info;
bool g_infoStarted = false;

std::mutex g_queueMutex;
std::deque<Message> g_queue;

int GetStatus(void* /*in*/, void* out) {
    server_get_service_info(out);
    return 0;
}

int SetStatus(void* in, void* /*out*/) {
    server_set_service_info(in);
    return 0;
}

int Notify(void* in, void* /*out*/) {
    Message msg{};
    memcpy(msg.data(), in, IPCS_SERVICE_MSG_SIZE);
    std::lock_guard<std::mutex> guard(g_queueMutex);
    // At 10000 messages the front goes first, leaving 9999, so the push brings the queue back to
    // 10000 and never beyond.
    if (g_queue.size() >= IPCS_SERVICE_MSG_MAX) {
        g_queue.pop_front();
    }
    g_queue.push_back(msg);
    return 0;
}

// Copying and removing happen under one lock, so two readers can't get the same message. The null
// check comes first, so a bad call consumes nothing.
int TakeMessage(void* msg, bool newest) {
    if (msg == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_queueMutex);
    if (g_queue.empty()) {
        return -2;
    }
    if (newest) {
        memcpy(msg, g_queue.back().data(), IPCS_SERVICE_MSG_SIZE);
        g_queue.pop_back();
    } else {
        memcpy(msg, g_queue.front().data(), IPCS_SERVICE_MSG_SIZE);
        g_queue.pop_front();
    }
    return 0;
}

void StampSendTime(void* msg) {
    int64_t now = static_cast<int64_t>(time(nullptr));
    memcpy(static_cast<unsigned char*>(msg) + offsetof(_service_msg_t, send_time), &now,
           sizeof(now));
}

int SendMessage(const std::string& name, void* msg) {
    StampSendTime(msg);
    int result = 0;
    return IPCS::CallWithLongInput(name.c_str(), "notify", msg, IPCS_SERVICE_MSG_SIZE, &result,
                                   kMsgTimeoutMs);
}

}  // namespace

extern "C" {

int server_start_service_info_provider(const char* name) {
    if (name == nullptr) {
        return -1;
    }
    // Kept for the rollback below, since the block is overwritten before the start is known to
    // succeed.
    _service_info_t previous;
    bool wasStarted;
    {
        // Ready before the first call can arrive.
        std::lock_guard<std::mutex> guard(g_infoMutex);
        previous = g_info;
        wasStarted = g_infoStarted;
        memset(&g_info, 0, sizeof(g_info));
        // The name stays NUL-terminated, as readers of the block expect.
        memcpy(g_info.name, name, strnlen(name, sizeof(g_info.name) - 1));
        g_info.state = IPCS_SERVICE_STATE_STARTED;
        g_info.pid = IPCS::ThisProcessId();
        g_info.start_time = static_cast<int64_t>(time(nullptr));
        g_infoStarted = true;
    }
    _func_t table[3] = {{"get_status", GetStatus}, {"set_status", SetStatus}, {"notify", Notify}};
    // Called with g_infoMutex released: GetStatus and SetStatus lock it themselves, so an early
    // call can be answered.
    int rc = ipcs_start_server(name, table, 3);
    if (rc != 0) {
        // A start that failed (one already running, say) leaves the information as it was.
        std::lock_guard<std::mutex> guard(g_infoMutex);
        g_info = previous;
        g_infoStarted = wasStarted;
    }
    return rc;
}

// The block, its started flag and queued messages stay, so local reads still succeed after a stop.
int server_stop_service_info_provider(const char* name) {
    return name == nullptr ? 0 : ipcs_stop_server(name);
}

int server_set_service_info(const void* info) {
    std::lock_guard<std::mutex> guard(g_infoMutex);
    if (info == nullptr || !g_infoStarted) {
        return -1;
    }
    // Overwrites the whole block, name, pid and start_time included; to change one field, read the
    // block first and send it back.
    memcpy(&g_info, info, sizeof(g_info));
    return 0;
}

int server_get_service_info(void* info) {
    std::lock_guard<std::mutex> guard(g_infoMutex);
    if (info == nullptr || !g_infoStarted) {
        return -1;
    }
    // Derived from the stored start_time: 1000 there and a clock at 1060 give 60. A running_time
    // passed to the setter is therefore never reported.
    g_info.running_time = static_cast<int64_t>(time(nullptr)) - g_info.start_time;
    memcpy(info, &g_info, sizeof(g_info));
    return 0;
}

int server_get_service_msg(void* msg) {
    return TakeMessage(msg, false);
}

int server_get_service_latest_msg(void* msg) {
    return TakeMessage(msg, true);
}

// Touches only the queue; the information block stays.
int server_clear_service_info(void) {
    std::lock_guard<std::mutex> guard(g_queueMutex);
    g_queue.clear();
    return 0;
}

int client_get_service_info(const char* name, void* info) {
    if (name == nullptr || info == nullptr) {
        return -1;
    }
    int result = 0;
    return ipcs_call_server_v2((std::string(name) + ".get_status").c_str(), nullptr, 0, &result,
                               info, IPCS_SERVICE_INFO_SIZE, kInfoTimeoutMs);
}

int client_set_service_info(const char* name, const void* info) {
    if (name == nullptr || info == nullptr) {
        return -1;
    }
    int result = 0;
    return ipcs_call_server_v2((std::string(name) + ".set_status").c_str(), info,
                               IPCS_SERVICE_INFO_SIZE, &result, nullptr, 0, kInfoTimeoutMs);
}

int client_send_service_msg(const char* name, void* msg) {
    if (name == nullptr || msg == nullptr) {
        return -1;
    }
    return SendMessage(name, msg);
}

int client_broadcast_msg(void* msg) {
    if (msg == nullptr) {
        return -1;
    }
    // The listing waits no longer for the registry than one message may.
    std::list<std::string> names;
    IPCS::ServerNames(names, static_cast<long long>(kMsgTimeoutMs));
    // Each send stamps the caller's buffer again, so it ends up holding the last send time.
    for (const std::string& name : names) {
        SendMessage(name, msg);
    }
    return 0;
}

int client_get_service_name_list(char* names, size_t max) {
    return ipcs_get_server_list(names, max);
}

}  // extern "C"
