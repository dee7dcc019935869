// The plain function interface over IpcServer and IpcClient.
#include "ipcs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IpcClient.h"
#include "IpcServer.h"
#include "ThisProcess.h"

using IPCS::IpcClient;
using IPCS::IpcServer;

namespace {

constexpr size_t kDefaultTimeoutMs = 5000;
constexpr size_t kListNameSize = 64;

// The servers this process started, by name, and those stopped from their own
// served functions, which finish on their own threads. Never destroyed: the
// exit handler stops what is still running after static objects may have gone.
struct ServerTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<IpcServer>> live;
    std::vector<std::unique_ptr<IpcServer>> retired;
    int64_t owner = 0;  // the process whose threads these are
};

ServerTable& Table() {
    static auto* table = new ServerTable;
    return *table;
}

// Servers still running when the process ends are stopped and unregistered,
// so that no entry outlives them. A forked child has none of their threads and
// leaves them alone.
void StopAllAtExit() {
    ServerTable& t = Table();
    std::map<std::string, std::unique_ptr<IpcServer>> live;
    std::vector<std::unique_ptr<IpcServer>> retired;
    {
        std::lock_guard<std::mutex> guard(t.mutex);
        if (t.owner != IPCS::ThisProcessId()) {
            return;
        }
        live.swap(t.live);
        retired.swap(t.retired);
    }
    for (auto& entry : live) {
        entry.second->stop_at_exit();
    }
    for (auto& server : retired) {
        server->stop_at_exit();
    }
    // A server whose thread is this one cannot be destroyed; none need be, and
    // kept in the table they are not taken for leaks.
    std::lock_guard<std::mutex> guard(t.mutex);
    for (auto& entry : live) {
        t.retired.push_back(std::move(entry.second));
    }
    for (auto& server : retired) {
        t.retired.push_back(std::move(server));
    }
}

// Destroys the retired servers whose threads have finished; under t.mutex.
void ReapRetired(ServerTable& t) {
    auto& r = t.retired;
    r.erase(std::remove_if(r.begin(), r.end(), [](const auto& s) { return s->finished(); }),
            r.end());
}

bool ValidTable(const _func_t* table, size_t count) {
    if (table == nullptr || count == 0) {
        return false;
    }
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        if (table[i].func == nullptr) {
            return false;
        }
        if (!names.emplace(table[i].name, strnlen(table[i].name, sizeof(table[i].name))).second) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

int ipcs_start_server(const char* name, _func_t* table, size_t count) {
    if (name == nullptr) {
        return -4;
    }
    ServerTable& t = Table();
    std::lock_guard<std::mutex> guard(t.mutex);
    ReapRetired(t);
    if (t.live.count(name)) {
        return -3;
    }
    if (!ValidTable(table, count)) {
        return -4;
    }
    if (t.owner != IPCS::ThisProcessId()) {
        t.owner = IPCS::ThisProcessId();
        atexit(StopAllAtExit);
    }
    auto server = std::make_unique<IpcServer>(name, table, count);
    if (server->start() != 0) {
        return -2;
    }
    t.live[name] = std::move(server);
    return 0;
}

int ipcs_stop_server(const char* name) {
    ServerTable& t = Table();
    std::unique_ptr<IpcServer> server;
    {
        std::lock_guard<std::mutex> guard(t.mutex);
        ReapRetired(t);
        auto it = name ? t.live.find(name) : t.live.end();
        if (it == t.live.end()) {
            return -2;
        }
        server = std::move(it->second);
        t.live.erase(it);
        if (server->on_own_thread()) {
            // Its served function stops it: the stop completes on its thread
            // once the function has returned.
            server->stop();
            t.retired.push_back(std::move(server));
            return 0;
        }
    }
    return server->stop() == 0 ? 0 : -1;
}

int ipcs_call_server_v2(const char* call, const void* in, size_t in_len, int* result, void* out,
                        size_t out_len, size_t timeout_ms) {
    // Server names may hold dots; the function name is what follows the last.
    const char* dot = call ? strrchr(call, '.') : nullptr;
    if (dot == nullptr || dot == call || dot[1] == '\0') {
        return -6;
    }
    std::string server(call, static_cast<size_t>(dot - call));
    return IpcClient().call(server.c_str(), dot + 1, in, in_len, result, out, out_len, timeout_ms);
}

int ipcs_call_server(const char* call, const void* in, size_t in_len, int* result, void* out,
                     size_t out_len) {
    return ipcs_call_server_v2(call, in, in_len, result, out, out_len, kDefaultTimeoutMs);
}

int ipcs_get_server_list(char* names, size_t max) {
    std::list<std::string> all;
    if (IpcClient().get_server_name_list(all) != 0) {
        return -1;
    }
    size_t i = 0;
    for (const std::string& n : all) {
        if (names == nullptr || i >= max) {
            break;
        }
        char* slot = names + i * kListNameSize;
        memset(slot, 0, kListNameSize);
        strncpy(slot, n.c_str(), kListNameSize - 1);
        ++i;
    }
    return static_cast<int>(all.size());
}

}  // extern "C"
