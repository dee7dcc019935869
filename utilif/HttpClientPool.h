// Idle libcurl easy handles kept between the requests of HttpClient, by the credentials
// they were used with. A handle keeps its live connections (libcurl's connection cache
// belongs to the handle), so the next request with the same credentials, from any client
// object on any thread, rides a connection that is already authenticated instead of loading
// the certificate, key and CA file and doing a full TLS handshake again.
//
// A handle serves one request at a time: Take removes it from the pool, Give puts it back
// (libcurl lets a handle pass between threads, never be used by two at once). A handle is
// only handed to a request whose key equals the one it was given back with; libcurl then
// reuses a connection of its cache only for the same host, port and TLS settings.
#pragma once

#include <cstddef>
#include <string>

namespace halden_orvane {

class HttpClientPool {
  public:
    // Between Open and the matching Close (calls nest) the pool keeps handles; otherwise
    // Take finds none and Give frees each at once.
    static void Open();
    // The last Close frees every kept handle, closing its connections.
    static void Close();
    // A kept handle (a CURL*) given back with key, the most recent first; null when none.
    static void* Take(const std::string& key);
    // Keeps handle, reset by the caller, for key; the oldest beyond kMaxIdle is freed.
    static void Give(const std::string& key, void* handle);

    // Enough for the agent's management threads, each holding one handle at most.
    static constexpr size_t kMaxIdle = 4;
};

}  // namespace halden_orvane
