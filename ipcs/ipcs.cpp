// The plain function interface over IpcServer and IpcClient.
#include "ipcs.h"

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "IpcClient.h"
#include "IpcServer.h"

using IPCS::IpcClient;
using IPCS::IpcServer;

namespace {

constexpr size_t kDefaultTimeoutMs = 5000;
constexpr size_t kListNameSize = 64;

// The servers this process started, by name.
std::mutex g_serversMutex;
std::map<std::string, std::unique_ptr<IpcServer>>& Servers() {
    static std::map<std::string, std::unique_ptr<IpcServer>> servers;
    return servers;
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
    std::lock_guard<std::mutex> guard(g_serversMutex);
    if (Servers().count(name)) {
        return -3;
    }
    if (!ValidTable(table, count)) {
        return -4;
    }
    auto server = std::make_unique<IpcServer>(name, table, count);
    if (server->start() != 0) {
        return -2;
    }
    Servers()[name] = std::move(server);
    return 0;
}

int ipcs_stop_server(const char* name) {
    std::unique_ptr<IpcServer> server;
    {
        std::lock_guard<std::mutex> guard(g_serversMutex);
        auto it = name ? Servers().find(name) : Servers().end();
        if (it == Servers().end()) {
            return -2;
        }
        server = std::move(it->second);
        Servers().erase(it);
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
