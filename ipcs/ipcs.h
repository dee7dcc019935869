/* liborv_ipcs plain interface: named request/response calls between the
 * processes of one host. Usable from C and C++. */
#ifndef IPCS_H
#define IPCS_H

#include <stddef.h>

#include "ipcs_api.h"
#include "ipcs_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 success; -1 other failure (registry unavailable, stop
 * failed); -2 server not registered (calls, stop) or failed to start (start);
 * -3 already started in this process (start) or no reply in time (calls: the
 * registry lock, the turn and the reply are all awaited within the limit);
 * -4 invalid arguments (start: no table, no entries, an entry without function,
 * repeated names; calls: input or output above 2048 bytes); -5 the server has
 * no function of that name; -6 the call name is not "server.function". */

/* Starts a server `name` in this process serving the `count` functions of
 * `table` (copied). */
IPCS_API int ipcs_start_server(const char* name, _func_t* table, size_t count);
/* Stops the server `name` of this process and unregisters it. Called from one
 * of that server's own functions it returns 0 at once; the stop completes once
 * the function has returned. */
IPCS_API int ipcs_stop_server(const char* name);
/* Calls "server.function" with `in_len` bytes of input, stores the function's
 * result in *result and copies `out_len` bytes of its output to `out`; waits at
 * most 5000 ms for the turn (registry lookup included) and as long again for
 * the reply. */
IPCS_API int ipcs_call_server(const char* call, const void* in, size_t in_len, int* result,
                              void* out, size_t out_len);
/* ipcs_call_server with a limit of `timeout_ms` for each step. */
IPCS_API int ipcs_call_server_v2(const char* call, const void* in, size_t in_len, int* result,
                                 void* out, size_t out_len, size_t timeout_ms);
/* Copies up to `max` registered server names, 64 bytes each (NUL-terminated),
 * into `names`; returns the number of registered servers, -1 when the registry
 * is unavailable. */
IPCS_API int ipcs_get_server_list(char* names, size_t max);

#ifdef __cplusplus
}
#endif

#endif
