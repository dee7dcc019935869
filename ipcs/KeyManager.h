// The host-wide registry of IPC servers. Every registered server gets its own
// set of object names (keys): its call area and its request, reply and ready
// events. The registry is one shared block guarded by a named lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "Semaphore.h"
#include "Shm.h"
#include "ipcs_api.h"

namespace IPCS {

constexpr int IPCS_MAX_SERVERS = 60;
constexpr size_t IPCS_KEY_SIZE = 256;

// One registry entry: five NUL-terminated texts of 256 bytes.
struct _ipc_keys_t {
    char name[IPCS_KEY_SIZE];         // server name
    char shm_key[IPCS_KEY_SIZE];      // call area (shared memory)
    char request_key[IPCS_KEY_SIZE];  // request event
    char reply_key[IPCS_KEY_SIZE];    // reply event
    char ready_key[IPCS_KEY_SIZE];    // ready event
};
static_assert(sizeof(_ipc_keys_t) == 1280);

// The registry block: the number of entries, then the packed entries.
struct _ipc_registry_t {
    int32_t count;
    _ipc_keys_t keys[IPCS_MAX_SERVERS];
};
static_assert(sizeof(_ipc_registry_t) == 76804);

class IPCS_API KeyManager {
  public:
    // Opens or creates the registry of `base`: memory generate_key(base, 1),
    // lock generate_key(base, 2).
    explicit KeyManager(const char* base);
    virtual ~KeyManager();
    KeyManager(const KeyManager&) = delete;
    KeyManager& operator=(const KeyManager&) = delete;

    // True when the registry memory and its lock are usable.
    bool ready() const;
    // "%s-%d" of base and n.
    static std::string generate_key(const char* base, int n);

    // Registers `name` for this process with a fresh set of keys; false for a
    // null or over-long name, a full registry or a name already registered.
    // Entries of processes that have ended are dropped first.
    bool register_me(const char* name);
    // Removes the entry of `name`, moving later entries down; true when found.
    bool unregister_me(const char* name);
    // Copies the entry of `name` into `keys` (zeroed first); true when found.
    // Every text of a copy is NUL-terminated, whatever the shared block holds.
    bool query_key(const char* name, _ipc_keys_t& keys);
    // query_key waiting at most `timeout_ms` for the registry lock: 0 found,
    // -2 not registered, -3 the lock was not had in time.
    int query_key_within(const char* name, _ipc_keys_t& keys, unsigned long long timeout_ms);
    // Replaces `out` with copies of all entries in registry order, after
    // dropping entries of processes that have ended.
    void query_all_keys(std::list<_ipc_keys_t>& out);
    // query_all_keys waiting at most `timeout_ms` for the registry lock; false
    // (and `out` empty) when the lock was not had in time.
    bool query_all_keys_within(std::list<_ipc_keys_t>& out, unsigned long long timeout_ms);
    // Removes the entry holding exactly `keys` (name and key set), whoever
    // registered it by name since, and gives back this process's claim on the
    // key set; true when the entry was there.
    bool unregister_keys(const _ipc_keys_t& keys);
    // Counts one more user of the key set this process registered, so that it
    // stays this process's even when its entry is removed by name; false when
    // this process does not hold it. release_keys undoes it.
    bool retain_keys(const _ipc_keys_t& keys);
    void release_keys(const _ipc_keys_t& keys);
    // Prints the registry to standard output.
    void dump_keys();

  private:
    class Locked;
    int count_locked() const;
    void drop_stale_locked();
    void remove_locked(int index);
    int find_locked(const char* name) const;
    // Runs use(index) on the entry of `name` under the lock (waiting at most
    // `timeout_ms`, or without limit when negative): 0 found, -2 not found, -3
    // lock not had.
    template <typename F>
    int with_entry(const char* name, long long timeout_ms, F use);
    bool all_keys(std::list<_ipc_keys_t>& out, long long timeout_ms);
    bool keys_in_use_locked(const std::string& shm_key) const;

    std::string base_;
    std::unique_ptr<Shm> shm_;
    std::unique_ptr<Semaphore> lock_;
    _ipc_registry_t* reg_ = nullptr;
};

}  // namespace IPCS
