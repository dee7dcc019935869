// An IPC server: registers a name, then serves calls to its function table on
// its own thread, one call at a time, through the call area named by its keys.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KeyManager.h"
#include "Semaphore.h"
#include "Shm.h"
#include "Thread.h"
#include "ipcs_api.h"
#include "ipcs_types.h"

namespace IPCS {

struct _ipc_call_t;
class CallTurn;

// Base name of the registry every server and client uses.
constexpr const char* IPCS_REGISTRY_BASE = "Global\\ipcs";

class IPCS_API IpcServer : public Thread {
  public:
    // A server `name` for the `count` functions of `table` (copied).
    IpcServer(const char* name, const _func_t* table, size_t count);
    ~IpcServer() override;

    // Registers the name, opens the call area and events and starts serving;
    // 0 on success, -2 on failure.
    int start();
    // Stops serving and unregisters the name; 0 on success, -1 when the name
    // could not be unregistered (someone else had removed it). Called by a
    // served function of this server, it returns 0 at once and the stop
    // completes after the function has returned and its reply was read; the
    // object must then live on until finished().
    int stop();
    // stop() for a process that is ending: from the server's own thread (a
    // served function that ends the process) it unregisters at once.
    int stop_at_exit();
    // True once the serving thread has left its loop (and, after a stop from
    // a served function, completed the stop).
    bool finished() const;
    // The serving loop (on the server's thread).
    void run() override;
    // Serves the call held in `call`: runs the named function or reports it missing.
    void process_call(_ipc_call_t* call);

    const std::string& name() const { return name_; }

  private:
    void close_objects();
    // Undoes a start that got as far as registering; returns -2.
    int abandon_start();
    // Closes the objects and unregisters; once.
    int finish_stop();

    std::string name_;
    std::vector<_func_t> table_;
    size_t size_;
    std::unique_ptr<KeyManager> keyManager_;
    _ipc_keys_t keys_{};
    std::atomic<bool> running_{false};
    std::atomic<bool> selfStop_{false};
    std::atomic<bool> finished_{false};
    std::mutex stopMutex_;
    int stopResult_ = 0;
    std::unique_ptr<Shm> area_;
    std::unique_ptr<Semaphore> request_;
    std::unique_ptr<Semaphore> reply_;
    std::unique_ptr<Semaphore> ready_;
    std::unique_ptr<CallTurn> turn_;
};

}  // namespace IPCS
