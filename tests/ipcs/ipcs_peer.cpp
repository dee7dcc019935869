// A process for the liborv_ipcs tests to start: it serves, calls or holds the
// registry lock as told on its command line, reports on stdout and takes
// further commands from stdin.
//
//   ipcs_peer server NAME...      plain servers ("echo", "add", "slow")
//   ipcs_peer provider NAME       a service-information provider
//   ipcs_peer client CALL N ID    N calls of CALL checking every reply
//   ipcs_peer lock-registry NAME  a server that then holds the registry lock
//
// Servers print "ready" once serving and stop at "quit" or end of input.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "IpcServer.h"
#include "KeyManager.h"
#include "Semaphore.h"
#include "ipcs.h"
#include "service_info.h"

extern "C" int peer_c_call(const char* call, const char* in, size_t in_len, int* result, char* out,
                           size_t out_len);

namespace {

// Output: "<pid>:" followed by the input text; result: the input's length.
int Echo(void* in, void* out) {
    const char* text = static_cast<const char*>(in);
    size_t n = strnlen(text, IPCS_BLOCK_SIZE);
    snprintf(static_cast<char*>(out), IPCS_BLOCK_SIZE, "%d:%.*s", static_cast<int>(getpid()),
             static_cast<int>(n), text);
    return static_cast<int>(n);
}

// Two 32-bit numbers in, their sum out and as the result.
int Add(void* in, void* out) {
    int32_t v[2];
    memcpy(v, in, sizeof(v));
    int32_t sum = v[0] + v[1];
    memcpy(out, &sum, sizeof(sum));
    return sum;
}

// Takes longer than the tests' short call limits.
int Slow(void*, void*) {
    usleep(500 * 1000);
    return 7;
}

void Say(const std::string& line) {
    std::cout << line << std::endl;
}

// Serves until "quit" or end of input; "stats" reports the provider's queue.
void Serve(const std::vector<std::string>& names, bool provider) {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "stats" && provider) {
            _service_msg_t msg;
            long latest = -1, oldest = -1, count = 0;
            if (server_get_service_latest_msg(&msg) == 0) {
                ++count;
                memcpy(&latest, msg.body, sizeof(latest));
            }
            bool first = true;
            while (server_get_service_msg(&msg) == 0) {
                if (first) {
                    memcpy(&oldest, msg.body, sizeof(oldest));
                    first = false;
                }
                ++count;
            }
            Say("stats count=" + std::to_string(count) + " latest=" + std::to_string(latest) +
                " oldest=" + std::to_string(oldest));
        }
    }
    for (const std::string& n : names) {
        int rc =
            provider ? server_stop_service_info_provider(n.c_str()) : ipcs_stop_server(n.c_str());
        Say("stopped " + n + " " + std::to_string(rc));
    }
}

int Client(const char* call, int n, const char* id) {
    for (int i = 0; i < n; ++i) {
        std::string in = std::string(id) + "#" + std::to_string(i);
        char out[IPCS_BLOCK_SIZE] = {};
        int result = 0;
        int rc = peer_c_call(call, in.c_str(), in.size() + 1, &result, out, sizeof(out));
        const char* colon = strchr(out, ':');
        if (rc != 0 || result != static_cast<int>(in.size()) || colon == nullptr ||
            in != colon + 1) {
            Say("bad " + in + " rc=" + std::to_string(rc) + " out=" + out);
            return 1;
        }
    }
    Say("ok " + std::to_string(n));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc > 2) {
        _func_t table[] = {{"echo", Echo}, {"add", Add}, {"slow", Slow}};
        std::vector<std::string> names(argv + 2, argv + argc);
        for (const std::string& n : names) {
            int rc = ipcs_start_server(n.c_str(), table, 3);
            if (rc != 0) {
                Say("failed " + n + " " + std::to_string(rc));
                return 1;
            }
        }
        Say("ready");
        Serve(names, false);
        return 0;
    }
    if (mode == "provider" && argc == 3) {
        int rc = server_start_service_info_provider(argv[2]);
        if (rc != 0) {
            Say("failed " + std::to_string(rc));
            return 1;
        }
        Say("ready");
        Serve({argv[2]}, true);
        return 0;
    }
    if (mode == "client" && argc == 5) {
        return Client(argv[2], atoi(argv[3]), argv[4]);
    }
    if (mode == "lock-registry" && argc == 3) {
        _func_t table[] = {{"echo", Echo}};
        if (ipcs_start_server(argv[2], table, 1) != 0) {
            return 1;
        }
        IPCS::Semaphore lock(IPCS::KeyManager::generate_key(IPCS::IPCS_REGISTRY_BASE, 2).c_str(),
                             1);
        if (lock.create() != 0 || lock.wait() != 0) {
            return 1;
        }
        Say("locked");
        pause();
        return 0;
    }
    fprintf(stderr, "usage: ipcs_peer server|provider|client|lock-registry ...\n");
    return 2;
}
