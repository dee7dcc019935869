// Call protocol. The ready event is the turn: the server signals it once the
// area is free and a client takes it before writing. The client writes the
// input, then the function name, and signals request; the server runs the
// function, clears the name and signals reply. After reading the reply the
// client signals request once more to say it is done, and only then (or after
// IPCS_DONE_WAIT_MS, for a client that gave up or died) does the server hand
// out the next turn, so no client can overwrite a reply still being read. A
// request that finds the name cleared carries no call and is ignored. The
// output block is zeroed between calls, so an input longer than the input
// block (a service message) can run on into it.
#include "IpcServer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "CallArea.h"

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
    m_area = std::make_unique<Shm>(m_keys.shm_key, sizeof(_ipc_call_t));
    m_request = std::make_unique<Semaphore>(m_keys.request_key);
    m_reply = std::make_unique<Semaphore>(m_keys.reply_key);
    m_ready = std::make_unique<Semaphore>(m_keys.ready_key);
    if (!m_area->ok() || m_request->create() != 0 || m_reply->create() != 0 ||
        m_ready->create() != 0) {
        return abandon_start();
    }
    // The keys may have served an earlier server that died: a turn it left
    // behind would give two clients the area at once.
    m_ready->wait_ms(0);
    m_request->wait_ms(0);
    m_reply->wait_ms(0);
    memset(m_area->mem(), 0, sizeof(_ipc_call_t));
    m_running = true;
    if (!Thread::start()) {
        m_running = false;
        return abandon_start();
    }
    m_keyManager->dump_keys();
    return 0;
}

int IpcServer::abandon_start() {
    close_objects();
    m_keyManager->unregister_me(m_name.c_str());
    m_keyManager.reset();
    return -2;
}

void IpcServer::close_objects() {
    m_area.reset();
    m_request.reset();
    m_reply.reset();
    m_ready.reset();
}

int IpcServer::stop() {
    if (!m_keyManager) {
        return 0;
    }
    if (m_running.exchange(false)) {
        m_request->signal();
    }
    join();
    // Take back the turn no client has taken, so the next server on these
    // keys starts with none outstanding.
    m_ready->wait_ms(0);
    // The objects stay on the host: clients keep them mapped, and the next
    // server on these keys starts them afresh.
    close_objects();
    bool removed = m_keyManager->unregister_me(m_name.c_str());
    m_keyManager.reset();
    return removed ? 0 : -1;
}

void IpcServer::run() {
    auto* call = static_cast<_ipc_call_t*>(m_area->mem());
    std::atomic_ref<char> first(call->func_name[0]);
    while (m_running) {
        m_ready->signal();
        bool have_call = false;
        while (m_running && !have_call) {
            if (m_request->wait() != 0) {
                return;
            }
            have_call = m_running && first.load() != '\0';
        }
        if (!have_call) {
            break;
        }
        process_call(call);
        first.store('\0');
        m_reply->signal();
        m_request->wait_ms(IPCS_DONE_WAIT_MS);
        // Cleared here rather than before the next function runs: a long input
        // reaches into the output block, and nothing of this reply may reach
        // the next caller.
        memset(call->out, 0, sizeof(call->out));
    }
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
