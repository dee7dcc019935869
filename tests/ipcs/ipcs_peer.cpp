// A process for the liborv_ipcs tests to start: it serves, calls or holds the
// registry lock as told on its command line, reports on stdout and takes
// further commands from stdin.
//
//   ipcs_peer server NAME...      plain servers ("echo", "add", "slow")
//   ipcs_peer provider NAME       a service-information provider
//   ipcs_peer client CALL N ID    N calls of CALL checking every reply
//   ipcs_peer lock-registry NAME  a server that then holds the registry lock
//   ipcs_peer leave NAME          a server NAME and a provider NAME.info that are
//                                 never stopped: the peer returns from main at
//                                 "exit" or end of input
//   ipcs_peer call CALL MS [IN]   one call with a limit, "rc=R result=X out=TEXT"
//   ipcs_peer send NAME           one service message to NAME, "rc=R"
//   ipcs_peer broadcast           one broadcast, "rc=R"
//   ipcs_peer crash-call CALL     a call whose input cannot be read (dies)
//   ipcs_peer unregister NAME     removes NAME from the registry, "unregistered 0|1"
//   ipcs_peer unstarted           the provider's local functions before any start
//
// Servers print "ready" once serving and stop at "quit" or end of input. Their
// functions: "echo", "add", "slow" (prints "slow" and takes 500 ms), "count"
// (calls so far), "stopself" (stops the server named by its input) and "exit"
// (ends the process from the served function).
#include <sys/mman.h>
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

void Say(const std::string& line) {
    std::cout << line << std::endl;
}

// Takes longer than the tests' short call limits.
int Slow(void*, void*) {
    Say("slow");
    usleep(500 * 1000);
    return 7;
}

// How many calls of "count" this process has served, this one included.
int Count(void*, void*) {
    static int calls = 0;
    return ++calls;
}

int StopSelf(void* in, void*) {
    return ipcs_stop_server(static_cast<const char*>(in));
}

int Exit(void*, void*) {
    exit(0);
}

_func_t g_table[] = {{"echo", Echo},   {"add", Add},   {"slow", Slow},
                     {"count", Count}, {"exit", Exit}, {"stopself", StopSelf}};
constexpr size_t kTableSize = sizeof(g_table) / sizeof(g_table[0]);

// Serves until "quit" or end of input; "stats" reports the provider's queue.
void Serve(const std::vector<std::string>& names, bool provider) {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "stats" && provider) {
            // The newest first, then the rest oldest first, which must come in
            // the order they were sent.
            _service_msg_t msg;
            long latest = -1, oldest = -1, count = 0, previous = -1;
            bool ordered = true;
            if (server_get_service_latest_msg(&msg) == 0) {
                ++count;
                memcpy(&latest, msg.body, sizeof(latest));
            }
            while (server_get_service_msg(&msg) == 0) {
                long seq = 0;
                memcpy(&seq, msg.body, sizeof(seq));
                if (count == 1) {
                    oldest = seq;
                }
                ordered = ordered && seq > previous && seq < latest;
                previous = seq;
                ++count;
            }
            Say("stats count=" + std::to_string(count) + " latest=" + std::to_string(latest) +
                " oldest=" + std::to_string(oldest) + " ordered=" + (ordered ? "1" : "0"));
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
        std::vector<std::string> names(argv + 2, argv + argc);
        for (const std::string& n : names) {
            int rc = ipcs_start_server(n.c_str(), g_table, kTableSize);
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
    if (mode == "leave" && argc == 3) {
        std::string info = std::string(argv[2]) + ".info";
        if (ipcs_start_server(argv[2], g_table, kTableSize) != 0 ||
            server_start_service_info_provider(info.c_str()) != 0) {
            Say("failed");
            return 1;
        }
        Say("ready");
        std::string line;
        while (std::getline(std::cin, line) && line != "exit") {
        }
        return 0;
    }
    if (mode == "call" && (argc == 4 || argc == 5)) {
        const char* in = argc == 5 ? argv[4] : "";
        char out[IPCS_BLOCK_SIZE] = {};
        int result = 0;
        int rc = ipcs_call_server_v2(argv[2], in, strlen(in) + 1, &result, out, sizeof(out) - 1,
                                     static_cast<size_t>(atol(argv[3])));
        Say("rc=" + std::to_string(rc) + " result=" + std::to_string(result) + " out=" + out);
        return 0;
    }
    if (mode == "send" && argc == 3) {
        _service_msg_t msg{};
        Say("rc=" + std::to_string(client_send_service_msg(argv[2], &msg)));
        return 0;
    }
    if (mode == "broadcast" && argc == 2) {
        _service_msg_t msg{};
        Say("rc=" + std::to_string(client_broadcast_msg(&msg)));
        return 0;
    }
    if (mode == "crash-call" && argc == 3) {
        // Unreadable input: the call dies copying it, after it has taken its turn.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        int result = 0;
        ipcs_call_server(argv[2], page, 100, &result, nullptr, 0);
        Say("survived");
        return 1;
    }
    if (mode == "unregister" && argc == 3) {
        IPCS::KeyManager registry(IPCS::IPCS_REGISTRY_BASE);
        Say(std::string("unregistered ") + (registry.unregister_me(argv[2]) ? "1" : "0"));
        return 0;
    }
    if (mode == "unstarted" && argc == 2) {
        // A fresh process: no provider has ever started here.
        _service_info_t info{};
        Say("set=" + std::to_string(server_set_service_info(&info)) +
            " get=" + std::to_string(server_get_service_info(&info)));
        return 0;
    }
    fprintf(stderr,
            "usage: ipcs_peer server|provider|client|lock-registry|leave|call|send|"
            "broadcast|crash-call|unregister|unstarted ...\n");
    return 2;
}
