// The client side of IPC calls: finds a server in the registry and makes one
// call through its call area.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "ipcs_api.h"

namespace IPCS {

class IPCS_API IpcClient {
  public:
    // Calls `function` of `server` with `in_len` bytes of `in`; stores the
    // function's result in *result (when not null) and copies `out_len` bytes
    // of its output to `out`. Waits at most `timeout_ms` for the turn and as
    // long again for the reply. Returns 0 or a result code of ipcs.h.
    int call(const char* server, const char* function, const void* in, size_t in_len, int* result,
             void* out, size_t out_len, size_t timeout_ms);
    // Replaces `names` with the registered server names in registry order;
    // 0, or -1 when the registry is unavailable.
    int get_server_name_list(std::list<std::string>& names);
};

}  // namespace IPCS
