// SIGTERM ends the agent with exit code 0 within 5 seconds whatever state it is in and
// whatever its peers do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FaultWorld.h"

using namespace std::chrono_literals;
using faulttest::FaultWorld;

namespace {

// A database stand-in on ip:5432 that takes everything a client sends, and a client
// that sends as fast as it can: frames for the capture to carry.
class Traffic {
  public:
    explicit Traffic(const std::string& ip) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5432);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, 4) != 0)
            return;
        server_ = std::thread([this] {
            const int c = accept(listen_, nullptr, nullptr);
            char buf[65536];
            while (c >= 0 && recv(c, buf, sizeof buf, 0) > 0) {
            }
            if (c >= 0)
                close(c);
        });
        client_ = std::thread([this, a] {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                static const char chunk[65536] = {};
                while (!stop_ && send(c, chunk, sizeof chunk, MSG_NOSIGNAL) > 0)
                    sent_ += sizeof chunk;
            }
            close(c);
        });
    }
    ~Traffic() {
        stop_ = true;
        if (client_.joinable())
            client_.join();
        shutdown(listen_, SHUT_RDWR);
        if (server_.joinable())
            server_.join();
        close(listen_);
    }
    long long Sent() const { return sent_; }

  private:
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread server_, client_;
};

struct State {
    const char* name;
    // Prepares the world before the agent starts (faults, policy, peers).
    std::function<void(FaultWorld&)> before;
    // True once the agent is in the state.
    std::function<bool(FaultWorld&)> reached;
};

bool Has(FaultWorld& w, const char* text) {
    return w.AgentLog().find(text) != std::string::npos;
}

}  // namespace

TEST(TermInEveryState, ExitsWithZeroWithinFiveSeconds) {
    if (geteuid() != 0)
        GTEST_SKIP() << "live capture needs root";
    std::unique_ptr<Traffic> traffic;
    const std::string pause =
        R"({"type":2,"pause_on_heavy":"1","heavy_threshold":"0","heavy_duration":"10",)"
        R"("resume_on_light":"0","light_threshold":"0","light_duration":"0"})";
    const State states[] = {
        {"starting", [](FaultWorld&) {}, [](FaultWorld& w) { return !w.AgentLog().empty(); }},
        {"synchronizing", [](FaultWorld& w) { w.SetFaults(R"({"getrule":{"delay_ms":120000}})"); },
         [](FaultWorld& w) { return !w.Requests("getrule").empty(); }},
        {"capturing", [](FaultWorld& w) { ASSERT_TRUE(w.StartSink()); },
         [](FaultWorld& w) { return Has(w, "captured, speed"); }},
        {"data center stalled",
         [](FaultWorld& w) { w.SetFaults(R"({"getcmd":{"delay_ms":120000}})"); },
         [](FaultWorld& w) { return !w.Requests("getcmd").empty(); }},
        // The engine takes the connection and then reads nothing while frames pour in.
        {"engine stalled",
         [](FaultWorld& w) {
             ASSERT_TRUE(w.StartSink());
             w.Sink().Signal(SIGSTOP);
         },
         [&](FaultWorld& w) {
             if (!Has(w, "captured, speed"))
                 return false;
             if (!traffic)
                 traffic = std::make_unique<Traffic>(w.Ip());
             return traffic->Sent() > 256LL << 20;
         }},
        {"paused by load",
         [&](FaultWorld& w) {
             w.SetPolicy(0, "", pause);
             w.Root().SetConfig("STATE_MONIT_CONF", "PAUSE_ON_HEAVY", "1");
             w.Root().SetConfig("STATE_MONIT_CONF", "PAUSE_THRESHOLD", "0");
             w.Root().SetConfig("STATE_MONIT_CONF", "PAUSE_DURATION", "10");
         },
         [](FaultWorld& w) { return w.Cfg("SERVICES", "PELLORN") == "0"; }},
    };
    for (const State& s : states) {
        SCOPED_TRACE(s.name);
        FaultWorld w(82);
        if (!w.Unusable().empty())
            GTEST_SKIP() << w.Unusable();
        ASSERT_TRUE(w.StartCenter());
        s.before(w);
        w.StartAgent({"-s", "-p", "1", "-l", "DEBUG"});
        ASSERT_TRUE(w.Await([&] { return s.reached(w); }, 60s)) << w.AgentLog();
        ASSERT_TRUE(w.Agent().Running()) << w.AgentLog();
        const auto t0 = std::chrono::steady_clock::now();
        const orvtest::ProcResult r = w.StopAgent(SIGTERM, 5s);
        fprintf(stderr, "%s: %lld ms\n", s.name,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count());
        traffic.reset();
        EXPECT_FALSE(r.timedOut) << "still running 5 s after SIGTERM:\n"
                                 << r.err.substr(r.err.size() > 6000 ? r.err.size() - 6000 : 0);
        EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n"
                                 << r.err.substr(r.err.size() > 6000 ? r.err.size() - 6000 : 0);
    }
}
