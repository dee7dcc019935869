// orv-dcenter: data-center simulator. See docs/dcenter.md.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "DcenterServer.h"
#include "utilif/IpEndPoint.h"

namespace {

void Usage() {
    fprintf(stderr,
            "usage: orv-dcenter --listen ADDR[:PORT] --state DIR --cert FILE --key FILE\n"
            "                   --client-ca FILE [--log FILE] [--ready FILE]\n"
            "                   [--keep-alive SECONDS]\n"
            "  ADDR is an IPv4 address or [IPv6]; PORT defaults to 43777.\n"
            "  A connection waits up to SECONDS (default 5) idle for its next request.\n");
}

// "127.0.0.5", "127.0.0.5:8443", "[::1]", "[::1]:8443"; the port defaults to 43777.
bool SplitListen(const std::string& text, std::string& host, int& port) {
    halden_orvane::IpEndPoint ep;
    if (!ep.Assign(text.c_str(), 43777) || ep.Port() == 0)
        return false;
    host = ep.Address().ToString();
    port = ep.Port();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    DcenterOptions opt;
    std::string ready;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&](std::string& dst) {
            if (!v)
                return false;
            dst = v;
            ++i;
            return true;
        };
        bool ok = true;
        if (a == "--listen") {
            std::string l;
            ok = take(l) && SplitListen(l, opt.host, opt.port);
        } else if (a == "--state") {
            ok = take(opt.stateDir);
        } else if (a == "--cert") {
            ok = take(opt.cert);
        } else if (a == "--key") {
            ok = take(opt.key);
        } else if (a == "--client-ca") {
            ok = take(opt.clientCa);
        } else if (a == "--log") {
            ok = take(opt.logPath);
        } else if (a == "--ready") {
            ok = take(ready);
        } else if (a == "--keep-alive") {
            std::string sec;
            char* end = nullptr;
            ok = take(sec) && !sec.empty();
            if (ok) {
                const long n = strtol(sec.c_str(), &end, 10);
                ok = *end == '\0' && n >= 1 && n <= 3600;
                opt.keepAliveSec = static_cast<int>(n);
            }
        } else {
            ok = false;
        }
        if (!ok) {
            Usage();
            return 2;
        }
    }
    if (opt.host.empty() || opt.stateDir.empty() || opt.cert.empty() || opt.key.empty() ||
        opt.clientCa.empty()) {
        Usage();
        return 2;
    }

    // Signals are taken by one thread with sigwait; block them before any thread starts.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    signal(SIGPIPE, SIG_IGN);

    DcenterServer server(opt);
    std::string why;
    if (!server.Bind(why)) {
        fprintf(stderr, "orv-dcenter: %s\n", why.c_str());
        return 1;
    }
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&quit, &sig);
        server.Stop();
    });
    printf("orv-dcenter listening on %s port %d, state %s\n", opt.host.c_str(), opt.port,
           opt.stateDir.c_str());
    fflush(stdout);
    if (!ready.empty())
        std::ofstream(ready) << opt.host << " " << opt.port << "\n";
    bool ok = server.Serve();
    // Serving ended by itself (not by a signal): wake the waiter so it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return ok ? 0 : 1;
}
