// The call area a server shares with its clients, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipcs.h"

namespace IPCS {

constexpr size_t IPCS_STATUS_SIZE = 2048;

struct _ipc_call_t {
    char func_name[IPCS_FUNC_NAME_SIZE];  // NUL-terminated unless 64 bytes long
    uint8_t in[IPCS_BLOCK_SIZE];
    uint8_t out[IPCS_BLOCK_SIZE];
    int32_t result;
    char status[IPCS_STATUS_SIZE];  // "ok, func_name: ..." or "can't find func_name: ..."
};
static_assert(offsetof(_ipc_call_t, in) == 64);
static_assert(offsetof(_ipc_call_t, out) == 2112);
static_assert(offsetof(_ipc_call_t, result) == 4160);
static_assert(offsetof(_ipc_call_t, status) == 4164);
static_assert(sizeof(_ipc_call_t) == 6212);

// How long a server waits, after its reply, for the client to say it has read
// the reply before it lets the next client write the area.
constexpr unsigned long long IPCS_DONE_WAIT_MS = 1000;

}  // namespace IPCS
