#include "IpcClient.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CallArea.h"
#include "IpcServer.h"
#include "KeyManager.h"
#include "Semaphore.h"
#include "Shm.h"

namespace IPCS {

namespace {

// A server's call area and events as this process has them open. Objects keep
// their names for as long as the host runs, so an open set stays valid for
// every later server on the same keys and is kept for the process's life:
// opening and mapping them again would cost more than the call itself.
struct Connection {
    explicit Connection(const _ipc_keys_t& keys)
        : area(keys.shm_key, sizeof(_ipc_call_t)),
          request(keys.request_key),
          reply(keys.reply_key),
          ready(keys.ready_key) {}
    bool open() { return area.ok() && request.get() == 0 && reply.get() == 0 && ready.get() == 0; }

    Shm area;
    Semaphore request;
    Semaphore reply;
    Semaphore ready;
};

// Both are left to the end of the process on purpose: a call on another thread
// must never meet them half destroyed.
std::mutex g_clientMutex;
KeyManager* g_registry = nullptr;
std::map<std::string, std::unique_ptr<Connection>>* g_connections = nullptr;

// The registry, opened at the first call (and again after a failed open).
KeyManager* Registry() {
    std::lock_guard<std::mutex> guard(g_clientMutex);
    if (g_registry == nullptr || !g_registry->ready()) {
        delete g_registry;
        g_registry = new KeyManager(IPCS_REGISTRY_BASE);
    }
    return g_registry->ready() ? g_registry : nullptr;
}

// The open objects of `keys`, or nullptr when they cannot be opened.
Connection* Connect(const _ipc_keys_t& keys) {
    std::lock_guard<std::mutex> guard(g_clientMutex);
    if (g_connections == nullptr) {
        g_connections = new std::map<std::string, std::unique_ptr<Connection>>;
    }
    auto& conn = (*g_connections)[keys.shm_key];
    if (!conn) {
        auto fresh = std::make_unique<Connection>(keys);
        if (!fresh->open()) {
            return nullptr;
        }
        conn = std::move(fresh);
    }
    return conn.get();
}

// One call; `in_max` is the most input the caller may pass.
int Call(const char* server, const char* function, const void* in, size_t in_len, int* result,
         void* out, size_t out_len, size_t timeout_ms, size_t in_max) {
    if (in_len > in_max || out_len > IPCS_BLOCK_SIZE || (in == nullptr && in_len) ||
        (out == nullptr && out_len)) {
        return -4;
    }
    if (server == nullptr || *server == '\0' || function == nullptr || *function == '\0') {
        return -6;
    }
    KeyManager* registry = Registry();
    if (registry == nullptr) {
        return -1;
    }
    _ipc_keys_t keys;
    if (!registry->query_key(server, keys)) {
        return -2;
    }
    Connection* conn = Connect(keys);
    if (conn == nullptr) {
        return -1;
    }
    auto* call = static_cast<_ipc_call_t*>(conn->area.mem());
    Semaphore& request = conn->request;
    Semaphore& reply = conn->reply;
    Semaphore& ready = conn->ready;
    if (ready.wait_ms(timeout_ms) != 0) {
        return -3;
    }
    // A reply left by a caller that gave up is not ours.
    reply.wait_ms(0);
    // A long input runs on from the input block into the output block.
    auto* input = reinterpret_cast<unsigned char*>(call) + offsetof(_ipc_call_t, in);
    if (in_len) {
        memcpy(input, in, in_len);
    }
    if (in_len < sizeof(call->in)) {
        memset(input + in_len, 0, sizeof(call->in) - in_len);
    }
    // The name goes last: the server takes a request with a name as a call.
    char name[IPCS_FUNC_NAME_SIZE] = {};
    memcpy(name, function, strnlen(function, sizeof(name)));
    memcpy(call->func_name + 1, name + 1, sizeof(name) - 1);
    std::atomic_ref<char>(call->func_name[0]).store(name[0]);
    request.signal();
    if (reply.wait_ms(timeout_ms) != 0) {
        // Tell the server we are gone so it frees the turn once it is done.
        request.signal();
        return -3;
    }
    if (result) {
        *result = call->result;
    }
    if (out_len) {
        memcpy(out, call->out, out_len);
    }
    const char* status = call->status;
    static const char kMissing[] = "can't find func_name";
    bool missing = memmem(status, strnlen(status, sizeof(call->status)), kMissing,
                          sizeof(kMissing) - 1) != nullptr;
    request.signal();
    return missing ? -5 : 0;
}

}  // namespace

int CallWithLongInput(const char* server, const char* function, const void* in, size_t in_len,
                      int* result, size_t timeout_ms) {
    return Call(server, function, in, in_len, result, nullptr, 0, timeout_ms, IPCS_LONG_INPUT_MAX);
}

int IpcClient::call(const char* server, const char* function, const void* in, size_t in_len,
                    int* result, void* out, size_t out_len, size_t timeout_ms) {
    return Call(server, function, in, in_len, result, out, out_len, timeout_ms, IPCS_BLOCK_SIZE);
}

int IpcClient::get_server_name_list(std::list<std::string>& names) {
    names.clear();
    KeyManager* registry = Registry();
    if (registry == nullptr) {
        return -1;
    }
    std::list<_ipc_keys_t> all;
    registry->query_all_keys(all);
    for (const _ipc_keys_t& k : all) {
        names.emplace_back(k.name, strnlen(k.name, sizeof(k.name)));
    }
    return 0;
}

}  // namespace IPCS
