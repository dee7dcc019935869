#include "IpcClient.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "CallArea.h"
#include "IpcServer.h"
#include "KeyManager.h"
#include "Semaphore.h"
#include "Shm.h"

namespace IPCS {

int IpcClient::call(const char* server, const char* function, const void* in, size_t in_len,
                    int* result, void* out, size_t out_len, size_t timeout_ms) {
    if (in_len > IPCS_BLOCK_SIZE || out_len > IPCS_BLOCK_SIZE || (in == nullptr && in_len) ||
        (out == nullptr && out_len)) {
        return -4;
    }
    if (server == nullptr || *server == '\0' || function == nullptr || *function == '\0') {
        return -6;
    }
    _ipc_keys_t keys;
    {
        KeyManager registry(IPCS_REGISTRY_BASE);
        if (!registry.ready()) {
            return -1;
        }
        if (!registry.query_key(server, keys)) {
            return -2;
        }
    }
    Shm area(keys.shm_key, sizeof(_ipc_call_t));
    Semaphore request(keys.request_key);
    Semaphore reply(keys.reply_key);
    Semaphore ready(keys.ready_key);
    if (!area.ok() || request.get() != 0 || reply.get() != 0 || ready.get() != 0) {
        return -1;
    }
    auto* call = static_cast<_ipc_call_t*>(area.mem());
    if (ready.wait_ms(timeout_ms) != 0) {
        return -3;
    }
    // A reply left by a caller that gave up is not ours.
    reply.wait_ms(0);
    if (in_len) {
        memcpy(call->in, in, in_len);
    }
    memset(call->in + in_len, 0, sizeof(call->in) - in_len);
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

int IpcClient::get_server_name_list(std::list<std::string>& names) {
    names.clear();
    KeyManager registry(IPCS_REGISTRY_BASE);
    if (!registry.ready()) {
        return -1;
    }
    std::list<_ipc_keys_t> all;
    registry.query_all_keys(all);
    for (const _ipc_keys_t& k : all) {
        names.emplace_back(k.name, strnlen(k.name, sizeof(k.name)));
    }
    return 0;
}

}  // namespace IPCS
