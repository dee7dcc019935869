/* Built as C, so the plain headers must stay C-compatible. */
#include "ipcs.h"
#include "service_info.h"

int peer_c_call(const char* call, const char* in, size_t in_len, int* result, char* out,
                size_t out_len) {
    _func_t unused = {"f", 0};
    (void)unused;
    return ipcs_call_server(call, in, in_len, result, out, out_len);
}
