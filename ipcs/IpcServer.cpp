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
    : m_name(name ? name : ""),
      m_table(table, table + (table ? count : 0)),
      m_size(m_table.size()) {}

IpcServer::~IpcServer() {
    stop();
}

int IpcServer::start() {
    if (m_running) {
        return -2;
    }
    m_keyManager = std::make_unique<KeyManager>(IPCS_REGISTRY_BASE);
    if (!m_keyManager->ready() || !m_keyManager->register_me(m_name.c_str())) {
        m_keyManager.reset();
        return -2;
    }
    m_keyManager->query_key(m_name.c_str(), m_keys);
    if (m_keys.shm_key[0] == '\0') {
        return abandon_start();
    }
    // The key set stays ours until this server stops, even if someone removes
    // the entry by name meanwhile.
    m_keyManager->retain_keys(m_keys);
    m_area = std::make_unique<Shm>(m_keys.shm_key, sizeof(_ipc_call_t));
    m_request = std::make_unique<Semaphore>(m_keys.request_key);
    m_reply = std::make_unique<Semaphore>(m_keys.reply_key);
    m_ready = std::make_unique<Semaphore>(m_keys.ready_key);
    m_turn = std::make_unique<CallTurn>(m_keys.shm_key);
    if (!m_area->ok() || m_request->create() != 0 || m_reply->create() != 0 ||
        m_ready->create() != 0 || !m_turn->open()) {
        m_keyManager->release_keys(m_keys);
        return abandon_start();
    }
    // The keys may have served an earlier server that died mid-call: its call
    // is over, and so are signals it left.
    m_ready->wait_ms(0);
    m_request->wait_ms(0);
    m_reply->wait_ms(0);
    memset(m_area->mem(), 0, sizeof(_ipc_call_t));
    m_turn->set_state(CallTurn::kIdle);
    m_running = true;
    m_selfStop = false;
    if (!Thread::start()) {
        m_running = false;
        m_keyManager->release_keys(m_keys);
        return abandon_start();
    }
    m_keyManager->dump_keys();
    return 0;
}

int IpcServer::abandon_start() {
    close_objects();
    m_keyManager->unregister_keys(m_keys);
    m_keyManager.reset();
    return -2;
}

void IpcServer::close_objects() {
    m_area.reset();
    m_request.reset();
    m_reply.reset();
    m_ready.reset();
    m_turn.reset();
}

int IpcServer::stop() {
    if (on_own_thread()) {
        // From a served function: the serving loop ends once it has returned
        // and its reply is read, and the stop completes there.
        m_selfStop = true;
        m_running = false;
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(m_stopMutex);
        if (m_running.exchange(false) && m_request) {
            m_request->signal();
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
    m_running = false;
    return finish_stop();
}

int IpcServer::finish_stop() {
    std::lock_guard<std::mutex> guard(m_stopMutex);
    if (!m_keyManager) {
        return m_stopResult;
    }
    // The objects stay on the host: clients keep them mapped, and the next
    // server on these keys starts them afresh.
    close_objects();
    bool removed = m_keyManager->unregister_keys(m_keys);
    m_keyManager->release_keys(m_keys);
    m_keyManager.reset();
    m_stopResult = removed ? 0 : -1;
    return m_stopResult;
}

bool IpcServer::finished() const {
    return m_finished;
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
    auto* call = static_cast<_ipc_call_t*>(m_area->mem());
    CallTurn& turn = *m_turn;
    while (m_running) {
        m_ready->signal();
        bool have_call = false;
        while (m_running && !have_call) {
            have_call = turn.change_state(CallTurn::kRequested, CallTurn::kServing);
            if (!have_call && m_running && m_request->wait() != 0) {
                m_running = false;
            }
        }
        if (!have_call) {
            break;
        }
        process_call(call);
        std::atomic_ref<char>(call->func_name[0]).store('\0');
        if (turn.change_state(CallTurn::kServing, CallTurn::kReplied)) {
            m_reply->signal();
            // A server that stops itself still lets its caller read the reply.
            AwaitRequestState(turn, *m_request, CallTurn::kDone, m_running,
                              m_selfStop ? static_cast<long long>(IPCS_DONE_WAIT_MS) : -1);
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
    if (m_selfStop) {
        finish_stop();
    }
    m_finished = true;
}

void IpcServer::process_call(_ipc_call_t* call) {
    std::string func(call->func_name, strnlen(call->func_name, sizeof(call->func_name)));
    // The output block was cleared after the previous call.
    memset(call->status, 0, sizeof(call->status));
    call->result = -1;
    if (func.empty()) {
        return;
    }
    for (const _func_t& entry : m_table) {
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
