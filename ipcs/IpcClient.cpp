// A call from the client's side: take the server's turn (a lock held for the
// whole call), settle whatever a caller that died holding it left, wait until
// the area is free, write the call and mark it requested, wait for the reply,
// read it and mark it done. A caller that gives up withdraws a call the server
// has not taken, or marks it abandoned, so the server never waits for it.
#include "IpcClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CallArea.h"
#include "CallTurn.h"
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
          ready(keys.ready_key),
          turn(keys.shm_key) {}
    bool open() {
        return area.ok() && request.get() == 0 && reply.get() == 0 && ready.get() == 0 &&
               turn.open();
    }

    Shm area;
    Semaphore request;
    Semaphore reply;
    Semaphore ready;
    CallTurn turn;
};

using Clock = std::chrono::steady_clock;

// `ms` from now; limits beyond a few years are as good as none.
Clock::time_point Deadline(size_t ms) {
    return Clock::now() + std::chrono::milliseconds(std::min<size_t>(ms, 100000000000ull));
}

// Milliseconds left until `deadline`, 0 once it has passed.
unsigned long long Left(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<unsigned long long>(left) : 0;
}

// Waits on `doorbell` until the turn's state is `want` or `deadline` passes.
bool AwaitState(CallTurn& turn, Semaphore& doorbell, uint32_t want, Clock::time_point deadline) {
    for (;;) {
        if (turn.state() == want) {
            return true;
        }
        unsigned long long left = Left(deadline);
        if (left == 0) {
            return false;
        }
        doorbell.wait_ms(left);
    }
}

// Leaves the call in the area, if any, to the server: one it has not taken is
// withdrawn, one it runs is abandoned, a reply nobody will read is done with.
// True when it was a reply that is still there to read.
bool LetGo(Connection& conn, bool keep_reply) {
    CallTurn& turn = conn.turn;
    auto* call = static_cast<_ipc_call_t*>(conn.area.mem());
    for (;;) {
        switch (turn.state()) {
            case CallTurn::kRequested:
                // Never taken: gone without a trace, and the server never waits
                // for it. A long input left its tail in the output block.
                if (turn.change_state(CallTurn::kRequested, CallTurn::kIdle)) {
                    memset(call, 0, offsetof(_ipc_call_t, result));
                    return false;
                }
                break;
            case CallTurn::kServing:
                if (turn.change_state(CallTurn::kServing, CallTurn::kAbandoned)) {
                    return false;
                }
                break;
            case CallTurn::kReplied:
                if (keep_reply) {
                    return true;
                }
                if (turn.change_state(CallTurn::kReplied, CallTurn::kDone)) {
                    conn.request.signal();
                    return false;
                }
                break;
            default:
                return false;
        }
    }
}

// Holds a server's turn for one call.
class TurnHeld {
  public:
    explicit TurnHeld(CallTurn& turn) : turn_(turn) {}
    ~TurnHeld() {
        if (held_) {
            turn_.give();
        }
    }
    bool take(unsigned long long ms) { return held_ = turn_.take(ms); }

  private:
    CallTurn& turn_;
    bool held_ = false;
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
    // One limit for everything up to the turn, the registry lookup included;
    // as long again for the reply.
    const Clock::time_point turn_deadline = Deadline(timeout_ms);
    KeyManager* registry = Registry();
    if (registry == nullptr) {
        return -1;
    }
    _ipc_keys_t keys;
    int found = registry->query_key_within(server, keys, Left(turn_deadline));
    if (found != 0) {
        return found;
    }
    Connection* conn = Connect(keys);
    if (conn == nullptr) {
        return -1;
    }
    auto* call = static_cast<_ipc_call_t*>(conn->area.mem());
    CallTurn& turn = conn->turn;
    TurnHeld held(turn);
    if (!held.take(Left(turn_deadline))) {
        return -3;
    }
    // Whatever a caller that died holding the turn left behind.
    LetGo(*conn, false);
    if (!AwaitState(turn, conn->ready, CallTurn::kIdle, turn_deadline)) {
        return -3;
    }
    // A long input runs on from the input block into the output block.
    auto* input = reinterpret_cast<unsigned char*>(call) + offsetof(_ipc_call_t, in);
    if (in_len) {
        memcpy(input, in, in_len);
    }
    if (in_len < sizeof(call->in)) {
        memset(input + in_len, 0, sizeof(call->in) - in_len);
    }
    char name[IPCS_FUNC_NAME_SIZE] = {};
    memcpy(name, function, strnlen(function, sizeof(name)));
    memcpy(call->func_name, name, sizeof(name));
    turn.set_state(CallTurn::kRequested);
    conn->request.signal();
    const Clock::time_point reply_deadline = Deadline(timeout_ms);
    if (!AwaitState(turn, conn->reply, CallTurn::kReplied, reply_deadline) && !LetGo(*conn, true)) {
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
    turn.set_state(CallTurn::kDone);
    conn->request.signal();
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
    return ServerNames(names, -1);
}

int ServerNames(std::list<std::string>& names, long long timeout_ms) {
    names.clear();
    KeyManager* registry = Registry();
    if (registry == nullptr) {
        return -1;
    }
    std::list<_ipc_keys_t> all;
    if (timeout_ms < 0) {
        registry->query_all_keys(all);
    } else if (!registry->query_all_keys_within(all, static_cast<unsigned long long>(timeout_ms))) {
        return -3;
    }
    for (const _ipc_keys_t& k : all) {
        names.emplace_back(k.name, strnlen(k.name, sizeof(k.name)));
    }
    return 0;
}

}  // namespace IPCS
