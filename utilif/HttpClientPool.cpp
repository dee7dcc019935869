#include "utilif/HttpClientPool.h"

#include <curl/curl.h>

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace halden_orvane {

namespace {
struct PoolState {
    std::mutex mtx;
    int opened = 0;
    std::deque<std::pair<std::string, CURL*>> idle;  // the most recently given first
};

// Never destroyed: a request ending on another thread while the process exits must not
// meet a destroyed mutex.
PoolState& State() {
    static PoolState* state = new PoolState;
    return *state;
}

void Free(std::vector<CURL*>& handles) {
    for (CURL* h : handles)
        curl_easy_cleanup(h);
}
}  // namespace

void HttpClientPool::Open() {
    PoolState& s = State();
    std::lock_guard<std::mutex> lock(s.mtx);
    ++s.opened;
}

void HttpClientPool::Close() {
    PoolState& s = State();
    std::vector<CURL*> freed;
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        if (s.opened > 0 && --s.opened > 0)
            return;
        for (auto& [key, h] : s.idle)
            freed.push_back(h);
        s.idle.clear();
    }
    // Closing a connection sends the TLS close alert: not under the lock.
    Free(freed);
}

void* HttpClientPool::Take(const std::string& key) {
    PoolState& s = State();
    std::lock_guard<std::mutex> lock(s.mtx);
    for (auto it = s.idle.begin(); it != s.idle.end(); ++it) {
        if (it->first == key) {
            CURL* h = it->second;
            s.idle.erase(it);
            return h;
        }
    }
    return nullptr;
}

void HttpClientPool::Give(const std::string& key, void* handle) {
    if (!handle)
        return;
    PoolState& s = State();
    std::vector<CURL*> freed;
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        if (s.opened == 0) {
            freed.push_back(handle);
        } else {
            s.idle.emplace_front(key, handle);
            while (s.idle.size() > kMaxIdle) {
                freed.push_back(s.idle.back().second);
                s.idle.pop_back();
            }
        }
    }
    Free(freed);
}

}  // namespace halden_orvane
