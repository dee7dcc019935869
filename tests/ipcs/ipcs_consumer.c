/* A C program outside the project's build: it sees only the installed headers
 * and library, serves a function and calls it, and runs a status provider. */
#include <stdio.h>
#include <string.h>

#include "ipcs.h"
#include "service_info.h"

static int Twice(void* in, void* out) {
    int v;
    memcpy(&v, in, sizeof(v));
    v *= 2;
    memcpy(out, &v, sizeof(v));
    return v;
}

int main(void) {
    _func_t table[1] = {{"twice", Twice}};
    int in = 21, out = 0, result = 0;
    if (ipcs_start_server("consumer", table, 1) != 0 ||
        ipcs_call_server("consumer.twice", &in, sizeof(in), &result, &out, sizeof(out)) != 0 ||
        result != 42 || out != 42 || ipcs_stop_server("consumer") != 0) {
        fprintf(stderr, "call through the installed library failed\n");
        return 1;
    }

    _service_msg_t msg, got;
    _service_info_t info;
    memset(&msg, 0, sizeof(msg));
    msg.body[sizeof(msg.body) - 1] = 0x5a;
    if (server_start_service_info_provider("consumer.svc") != 0 ||
        client_send_service_msg("consumer.svc", &msg) != 0 || server_get_service_msg(&got) != 0 ||
        got.body[sizeof(got.body) - 1] != 0x5a ||
        client_get_service_info("consumer.svc", &info) != 0 || info.state != 2 ||
        server_stop_service_info_provider("consumer.svc") != 0) {
        fprintf(stderr, "service information through the installed library failed\n");
        return 1;
    }
    printf("consumer ok\n");
    return 0;
}
