// A call from the server's side. The state word beside the call area
// (CallTurn) says where the call stands; the events only wake the side that
// waits: ready says the area is free, request that the caller has moved the
// state (a call, a withdrawal, done), reply that the reply is there. The server
// takes a requested call, runs it, clears the name and marks it replied, waits
// until the caller marks it done (or abandoned it), zeroes the output block and
// frees the area. The output block is zeroed between calls, so an input longer
// than the input block (a service message) can run on into it.
#include "IpcServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "CallArea.h"
#include "CallTurn.h"

namespace IPCS {

IpcServer::IpcServer(const char* name, const _func_t* table, size_t count)
    : name_(name ? name : ""), table_(table, table + (table ? count : 0)), size_(table_.size()) {}

IpcServer::~IpcServer() {
    stop();
}

int IpcServer::start() {
    if (running_) {
        return -2;
    }
    keyManager_ = std::make_unique<KeyManager>(IPCS_REGISTRY_BASE);
    if (!keyManager_->ready() || !keyManager_->register_me(name_.c_str())) {
        keyManager_.reset();
        return -2;
    }
    keyManager_->query_key(name_.c_str(), keys_);
    if (keys_.shm_key[0] == '\0') {
        return abandon_start();
    }
    // The key set stays ours until this server stops, even if someone removes
    // the entry by name meanwhile.
    keyManager_->retain_keys(keys_);
    area_ = std::make_unique<Shm>(keys_.shm_key, sizeof(_ipc_call_t));
    request_ = std::make_unique<Semaphore>(keys_.request_key);
    reply_ = std::make_unique<Semaphore>(keys_.reply_key);
    ready_ = std::make_unique<Semaphore>(keys_.ready_key);
    turn_ = std::make_unique<CallTurn>(keys_.shm_key);
    if (!area_->ok() || request_->create() != 0 || reply_->create() != 0 || ready_->create() != 0 ||
        !turn_->open()) {
        keyManager_->release_keys(keys_);
        return abandon_start();
    }
    // The keys may have served an earlier server that died mid-call: its call
    // is over, and so are signals it left.
    ready_->wait_ms(0);
    request_->wait_ms(0);
    reply_->wait_ms(0);
    memset(area_->mem(), 0, sizeof(_ipc_call_t));
    turn_->set_state(CallTurn::kIdle);
    running_ = true;
    selfStop_ = false;
    if (!Thread::start()) {
        running_ = false;
        keyManager_->release_keys(keys_);
        return abandon_start();
    }
    keyManager_->dump_keys();
    return 0;
}

int IpcServer::abandon_start() {
    close_objects();
    keyManager_->unregister_keys(keys_);
    keyManager_.reset();
    return -2;
}

void IpcServer::close_objects() {
    area_.reset();
    request_.reset();
    reply_.reset();
    ready_.reset();
    turn_.reset();
}

int IpcServer::stop() {
    if (on_own_thread()) {
        // From a served function: the serving loop ends once it has returned
        // and its reply is read, and the stop completes there.
        selfStop_ = true;
        running_ = false;
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(stopMutex_);
        if (running_.exchange(false) && request_) {
            request_->signal();
        }
    }
    join();
    return finish_stop();
}

int IpcServer::stop_at_exit() {
    if (!on_own_thread()) {
        return stop();
    }
    // The process ends inside a served function: the loop never resumes.
    running_ = false;
    return finish_stop();
}

int IpcServer::finish_stop() {
    std::lock_guard<std::mutex> guard(stopMutex_);
    if (!keyManager_) {
        return stopResult_;
    }
    // The objects stay on the host: clients keep them mapped, and the next
    // server on these keys starts them afresh.
    close_objects();
    bool removed = keyManager_->unregister_keys(keys_);
    keyManager_->release_keys(keys_);
    keyManager_.reset();
    stopResult_ = removed ? 0 : -1;
    return stopResult_;
}

bool IpcServer::finished() const {
    return finished_;
}

namespace {

// Waits on the request event until the state is `want` or the server stops;
// `ms` >= 0 bounds the wait.
bool AwaitRequestState(CallTurn& turn, Semaphore& request, uint32_t want,
                       const std::atomic<bool>& running, long long ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (turn.state() == want) {
            return true;
        }
        if (ms < 0) {
            if (!running) {
                return false;
            }
            request.wait();
            continue;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        request.wait_ms(static_cast<unsigned long long>(left));
    }
}

}  // namespace

void IpcServer::run() {
    auto* call = static_cast<_ipc_call_t*>(area_->mem());
    CallTurn& turn = *turn_;
    while (running_) {
        ready_->signal();
        bool have_call = false;
        while (running_ && !have_call) {
            have_call = turn.change_state(CallTurn::kRequested, CallTurn::kServing);
            if (!have_call && running_ && request_->wait() != 0) {
                running_ = false;
            }
        }
        if (!have_call) {
            break;
        }
        process_call(call);
        std::atomic_ref<char>(call->func_name[0]).store('\0');
        if (turn.change_state(CallTurn::kServing, CallTurn::kReplied)) {
            reply_->signal();
            // A server that stops itself still lets its caller read the reply.
            AwaitRequestState(turn, *request_, CallTurn::kDone, running_,
                              selfStop_ ? static_cast<long long>(IPCS_DONE_WAIT_MS) : -1);
        }
        // Cleared here rather than before the next function runs: a long input
        // reaches into the output block, and nothing of this reply may reach
        // the next caller.
        memset(call->out, 0, sizeof(call->out));
        uint32_t s = turn.state();
        if (s == CallTurn::kDone || s == CallTurn::kAbandoned) {
            turn.change_state(s, CallTurn::kIdle);
        }
    }
    if (selfStop_) {
        finish_stop();
    }
    finished_ = true;
}

void IpcServer::process_call(_ipc_call_t* call) {
    std::string func(call->func_name, strnlen(call->func_name, sizeof(call->func_name)));
    // The output block was cleared after the previous call.
    memset(call->status, 0, sizeof(call->status));
    call->result = -1;
    if (func.empty()) {
        return;
    }
    for (const _func_t& entry : table_) {
        if (func == std::string(entry.name, strnlen(entry.name, sizeof(entry.name)))) {
            int result = -1;
            try {
                result = entry.func(call->in, call->out);
            } catch (...) {
                // A throwing handler must not end the server thread.
            }
            call->result = result;
            snprintf(call->status, sizeof(call->status), "ok, func_name: %s", func.c_str());
            return;
        }
    }
    snprintf(call->status, sizeof(call->status), "can't find func_name: %s", func.c_str());
}

}  // namespace IPCS
