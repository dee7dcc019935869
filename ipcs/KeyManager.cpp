#include "KeyManager.h"

#include <cstdio>
#include <cstring>

#include "OwnerMark.h"

namespace IPCS {

namespace {

// The mark that says the entry's process still lives; named after the entry's
// first key, which no other live entry shares.
std::string MarkName(const char* shm_key) {
    return std::string(shm_key, strnlen(shm_key, IPCS_KEY_SIZE)) + ".owner";
}

// Texts of the shared block are compared within their field, NUL or not.
bool SameName(const char* field, const char* name) {
    return strncmp(field, name, IPCS_KEY_SIZE) == 0;
}

// A copy out of the shared block, every text ended within its field: any
// process of the group can write the block, NUL or not.
_ipc_keys_t Copy(const _ipc_keys_t& shared) {
    _ipc_keys_t keys = shared;
    for (char* text : {keys.name, keys.shm_key, keys.request_key, keys.reply_key, keys.ready_key}) {
        text[IPCS_KEY_SIZE - 1] = '\0';
    }
    return keys;
}

}  // namespace

// Holds the registry lock for one operation; waits at most `timeout_ms` for
// it, or without limit when negative.
class KeyManager::Locked {
  public:
    explicit Locked(Semaphore& lock, long long timeout_ms = -1)
        : lock_(lock),
          held_((timeout_ms < 0 ? lock.wait()
                                : lock.wait_ms(static_cast<unsigned long long>(timeout_ms))) == 0) {
    }
    ~Locked() {
        if (held_) {
            lock_.signal();
        }
    }
    bool held() const { return held_; }

  private:
    Semaphore& lock_;
    bool held_;
};

KeyManager::KeyManager(const char* base) : base_(base ? base : "") {
    lock_ = std::make_unique<Semaphore>(generate_key(base_.c_str(), 2).c_str(), 1);
    if (lock_->create() != 0) {
        return;
    }
    shm_ = std::make_unique<Shm>(generate_key(base_.c_str(), 1).c_str(), sizeof(_ipc_registry_t));
    if (shm_->ok()) {
        reg_ = static_cast<_ipc_registry_t*>(shm_->mem());
    }
}

KeyManager::~KeyManager() = default;

bool KeyManager::ready() const {
    return reg_ != nullptr;
}

std::string KeyManager::generate_key(const char* base, int n) {
    char key[IPCS_KEY_SIZE];
    snprintf(key, sizeof(key), "%s-%d", base ? base : "", n);
    return key;
}

// Any process can write the block; a count outside the entry table must never
// make us read or write beyond it.
int KeyManager::count_locked() const {
    int32_t n = reg_->count;
    if (n < 0) {
        return 0;
    }
    return n > IPCS_MAX_SERVERS ? IPCS_MAX_SERVERS : n;
}

void KeyManager::remove_locked(int index) {
    int n = count_locked();
    memmove(&reg_->keys[index], &reg_->keys[index + 1],
            sizeof(_ipc_keys_t) * static_cast<size_t>(n - index - 1));
    memset(&reg_->keys[n - 1], 0, sizeof(_ipc_keys_t));
    reg_->count = n - 1;
}

void KeyManager::drop_stale_locked() {
    for (int i = count_locked() - 1; i >= 0; --i) {
        if (!OwnerMark::held(MarkName(reg_->keys[i].shm_key))) {
            remove_locked(i);
        }
    }
}

int KeyManager::find_locked(const char* name) const {
    for (int i = 0, n = count_locked(); i < n; ++i) {
        if (SameName(reg_->keys[i].name, name)) {
            return i;
        }
    }
    return -1;
}

bool KeyManager::keys_in_use_locked(const std::string& shm_key) const {
    for (int i = 0, n = count_locked(); i < n; ++i) {
        if (SameName(reg_->keys[i].shm_key, shm_key.c_str())) {
            return true;
        }
    }
    return false;
}

bool KeyManager::register_me(const char* name) {
    if (name == nullptr || strlen(name) >= IPCS_KEY_SIZE || !ready()) {
        return false;
    }
    Locked locked(*lock_);
    if (!locked.held()) {
        return false;
    }
    drop_stale_locked();
    int n = count_locked();
    if (n + 1 > IPCS_MAX_SERVERS) {
        return false;
    }
    if (find_locked(name) >= 0) {
        return false;
    }
    // Entries move down when one leaves, so the entry index alone would hand
    // out keys a live entry still uses; take the first key set nobody holds.
    for (int slot = 0; slot < IPCS_MAX_SERVERS; ++slot) {
        std::string shm_key = generate_key(base_.c_str(), 4 * slot + 16);
        if (keys_in_use_locked(shm_key) || !OwnerMark::claim(MarkName(shm_key.c_str()))) {
            continue;
        }
        _ipc_keys_t& e = reg_->keys[n];
        memset(&e, 0, sizeof(e));
        snprintf(e.name, sizeof(e.name), "%s", name);
        snprintf(e.shm_key, sizeof(e.shm_key), "%s", shm_key.c_str());
        snprintf(e.request_key, sizeof(e.request_key), "%s",
                 generate_key(base_.c_str(), 4 * slot + 17).c_str());
        snprintf(e.reply_key, sizeof(e.reply_key), "%s",
                 generate_key(base_.c_str(), 4 * slot + 18).c_str());
        snprintf(e.ready_key, sizeof(e.ready_key), "%s",
                 generate_key(base_.c_str(), 4 * slot + 19).c_str());
        reg_->count = n + 1;
        return true;
    }
    return false;
}

template <typename F>
int KeyManager::with_entry(const char* name, long long timeout_ms, F use) {
    if (name == nullptr || !ready()) {
        return -2;
    }
    Locked locked(*lock_, timeout_ms);
    if (!locked.held()) {
        return -3;
    }
    int i = find_locked(name);
    if (i >= 0) {
        use(i);
    }
    return i >= 0 ? 0 : -2;
}

bool KeyManager::unregister_me(const char* name) {
    return with_entry(name, -1, [this](int i) {
               std::string mark = MarkName(reg_->keys[i].shm_key);
               remove_locked(i);
               OwnerMark::release(mark);
           }) == 0;
}

bool KeyManager::unregister_keys(const _ipc_keys_t& keys) {
    bool found = false;
    if (ready()) {
        Locked locked(*lock_);
        if (locked.held()) {
            for (int i = 0, n = count_locked(); i < n; ++i) {
                if (SameName(reg_->keys[i].name, keys.name) &&
                    SameName(reg_->keys[i].shm_key, keys.shm_key)) {
                    remove_locked(i);
                    found = true;
                    break;
                }
            }
        }
    }
    OwnerMark::release(MarkName(keys.shm_key));
    return found;
}

bool KeyManager::retain_keys(const _ipc_keys_t& keys) {
    return OwnerMark::retain(MarkName(keys.shm_key));
}

void KeyManager::release_keys(const _ipc_keys_t& keys) {
    OwnerMark::release(MarkName(keys.shm_key));
}

bool KeyManager::query_key(const char* name, _ipc_keys_t& keys) {
    memset(&keys, 0, sizeof(keys));
    return with_entry(name, -1, [&](int i) { keys = Copy(reg_->keys[i]); }) == 0;
}

int KeyManager::query_key_within(const char* name, _ipc_keys_t& keys,
                                 unsigned long long timeout_ms) {
    memset(&keys, 0, sizeof(keys));
    return with_entry(name, static_cast<long long>(timeout_ms),
                      [&](int i) { keys = Copy(reg_->keys[i]); });
}

bool KeyManager::all_keys(std::list<_ipc_keys_t>& out, long long timeout_ms) {
    out.clear();
    if (!ready()) {
        return false;
    }
    Locked locked(*lock_, timeout_ms);
    if (!locked.held()) {
        return false;
    }
    drop_stale_locked();
    for (int i = 0, n = count_locked(); i < n; ++i) {
        out.push_back(Copy(reg_->keys[i]));
    }
    return true;
}

void KeyManager::query_all_keys(std::list<_ipc_keys_t>& out) {
    all_keys(out, -1);
}

bool KeyManager::query_all_keys_within(std::list<_ipc_keys_t>& out, unsigned long long timeout_ms) {
    return all_keys(out, static_cast<long long>(timeout_ms));
}

void KeyManager::dump_keys() {
    std::list<_ipc_keys_t> all;
    query_all_keys(all);
    printf("ipcs registry %s: %zu server(s)\n", base_.c_str(), all.size());
    int i = 0;
    for (const _ipc_keys_t& k : all) {
        printf("  %d %.255s: %.255s %.255s %.255s %.255s\n", i++, k.name, k.shm_key, k.request_key,
               k.reply_key, k.ready_key);
    }
    fflush(stdout);
}

}  // namespace IPCS
