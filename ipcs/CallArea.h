// The call area a server shares with its clients, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "ipcs_types.h"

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

// The most input one call can carry: the input block and, right behind it,
// the output block. Only the service messages (2064 bytes) are longer than the
// input block; the public calls keep to IPCS_BLOCK_SIZE.
constexpr size_t IPCS_LONG_INPUT_MAX = IPCS_BLOCK_SIZE * 2;

// IpcClient::call without output whose input may be up to IPCS_LONG_INPUT_MAX
// bytes; the bytes beyond the input block travel in the output block, where
// the server's function finds them behind its input.
int CallWithLongInput(const char* server, const char* function, const void* in, size_t in_len,
                      int* result, size_t timeout_ms);

// The registered server names in registry order, waiting at most `timeout_ms`
// for the registry (without limit when negative): 0, -1 registry unavailable,
// -3 not had in time.
int ServerNames(std::list<std::string>& names, long long timeout_ms);

// How long a server that stops itself from a served function waits, after the
// reply, for its caller to read it.
constexpr unsigned long long IPCS_DONE_WAIT_MS = 1000;

}  // namespace IPCS
