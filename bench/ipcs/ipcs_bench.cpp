// Measures IPC calls per second between processes: one server process, and
// one or more client processes calling it in turn.
//
//   ipcs_bench [--calls N] [--clients K] [--bytes B]
//
// Runs in its own object namespace unless ORV_IPCS_NAMESPACE is set.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ipcs.h"

namespace {

constexpr const char* kServer = "ipcs_bench";

int Echo(void* in, void* out) {
    memcpy(out, in, IPCS_BLOCK_SIZE);
    return 0;
}

// The server process: serves until its parent closes the pipe.
int Serve(int ready_fd, int quit_fd) {
    _func_t table[] = {{"echo", Echo}};
    if (ipcs_start_server(kServer, table, 1) != 0) {
        return 1;
    }
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) {
        return 1;
    }
    while (read(quit_fd, &c, 1) > 0) {
    }
    return ipcs_stop_server(kServer) == 0 ? 0 : 1;
}

int Calls(long n, size_t bytes) {
    std::vector<char> in(bytes, 'x'), out(bytes);
    std::string call = std::string(kServer) + ".echo";
    for (long i = 0; i < n; ++i) {
        int result = -1;
        if (ipcs_call_server(call.c_str(), in.data(), bytes, &result, out.data(), bytes) != 0 ||
            result != 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long calls = 100000;
    int clients = 1;
    size_t bytes = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--calls")) {
            calls = atol(argv[i + 1]);
        } else if (!strcmp(argv[i], "--clients")) {
            clients = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "--bytes")) {
            bytes = static_cast<size_t>(atol(argv[i + 1]));
        }
    }
    if (calls <= 0 || clients <= 0 || bytes > IPCS_BLOCK_SIZE) {
        fprintf(stderr, "usage: ipcs_bench [--calls N] [--clients K] [--bytes B<=2048]\n");
        return 2;
    }
    std::string ns = "orvb" + std::to_string(getpid());
    bool own_ns = getenv("ORV_IPCS_NAMESPACE") == nullptr;
    if (own_ns) {
        setenv("ORV_IPCS_NAMESPACE", ns.c_str(), 1);
    }
    fflush(stdout);

    int ready[2], quit[2];
    if (pipe(ready) != 0 || pipe(quit) != 0) {
        return 1;
    }
    pid_t server = fork();
    if (server == 0) {
        close(quit[1]);
        // The registry dump of the server start is not part of the figures.
        if (!freopen("/dev/null", "w", stdout)) {
            _exit(1);
        }
        _exit(Serve(ready[1], quit[0]));
    }
    close(quit[0]);
    char c;
    if (read(ready[0], &c, 1) != 1) {
        fprintf(stderr, "ipcs_bench: server did not start\n");
        return 1;
    }

    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int k = 0; k < clients; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            _exit(Calls(calls, bytes));
        }
        kids.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(quit[1]);
    waitpid(server, nullptr, 0);

    double total = static_cast<double>(calls) * clients;
    printf(
        "ipcs_bench: clients=%d calls=%.0f bytes=%zu seconds=%.3f calls_per_s=%.0f "
        "us_per_call=%.2f failed_clients=%d\n",
        clients, total, bytes, secs, total / secs, secs * 1e6 / total, failed);
    if (own_ns) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            if (e.path().filename().string().rfind(ns + ".", 0) == 0) {
                std::filesystem::remove(e.path(), ec);
            }
        }
    }
    return failed ? 1 : 0;
}
