// IPC servers and clients in separate processes: result codes, turns taken by
// concurrent clients, servers that stop or die, and a dead lock holder.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcsTestSupport.h"
#include "ipcs.h"

using ipcs_test::Peer;

namespace {

std::unique_ptr<Peer> StartServers(const std::vector<std::string>& names) {
    std::vector<std::string> args{"server"};
    args.insert(args.end(), names.begin(), names.end());
    auto peer = std::make_unique<Peer>(args);
    EXPECT_EQ(peer->WaitFor("ready"), "ready") << "servers did not start";
    return peer;
}

std::vector<std::string> ServerList() {
    char names[64 * 60] = {};
    int n = ipcs_get_server_list(names, 60);
    std::vector<std::string> out;
    for (int i = 0; i < n && i < 60; ++i) {
        out.emplace_back(names + 64 * i);
    }
    return out;
}

int Echo(void* in, void* out) {
    strcpy(static_cast<char*>(out), static_cast<const char*>(in));
    return 1;
}

}  // namespace

TEST(IpcCall, ResultCodesAcrossProcesses) {
    auto alpha = StartServers({"alpha"});
    auto beta = StartServers({"beta"});
    std::string pa = std::to_string(alpha->pid()), pb = std::to_string(beta->pid());
    const int32_t nums[2] = {2, 40};
    std::string big(2049, 'b');
    char out[3000];

    struct Case {
        const char* call;
        const void* in;
        size_t in_len;
        size_t out_len;
        int rc;
        int result;  // checked when the call got through
        std::string out;
    } cases[] = {
        {"alpha.echo", "hi", 3, 2048, 0, 2, pa + ":hi"},
        {"beta.echo", "hi", 3, 64, 0, 2, pb + ":hi"},
        {"alpha.add", nums, sizeof(nums), 4, 0, 42, ""},
        {"alpha.nope", "x", 2, 16, -5, -1, ""},
        {"alpha", "x", 2, 0, -6, 0, ""},
        {".echo", "x", 2, 0, -6, 0, ""},
        {"alpha.", "x", 2, 0, -6, 0, ""},
        {"nobody.echo", "x", 2, 0, -2, 0, ""},
        {"alpha.echo", big.data(), 2049, 0, -4, 0, ""},
        {"alpha.echo", "x", 2, 2049, -4, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        memset(out, 0, sizeof(out));
        int result = 12345;
        EXPECT_EQ(ipcs_call_server(c.call, c.in, c.in_len, &result, out, c.out_len), c.rc);
        if (c.rc == 0 || c.rc == -5) {
            EXPECT_EQ(result, c.result);
        } else {
            EXPECT_EQ(result, 12345) << "nothing was sent";
        }
        if (!c.out.empty()) {
            EXPECT_EQ(std::string(out), c.out);
        }
    }
    int32_t sum = 0;
    ASSERT_EQ(ipcs_call_server("alpha.add", nums, sizeof(nums), nullptr, &sum, 4), 0);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(ServerList(), (std::vector<std::string>{"alpha", "beta"}));
    char one[64];
    EXPECT_EQ(ipcs_get_server_list(one, 1), 2) << "the count of all, even if fewer are copied";
    EXPECT_STREQ(one, "alpha");

    alpha->Send("quit");
    EXPECT_EQ(alpha->WaitFor("stopped"), "stopped alpha 0");
    EXPECT_EQ(ipcs_call_server("alpha.echo", "x", 2, nullptr, out, 0), -2) << "unregistered";
    EXPECT_EQ(ServerList(), (std::vector<std::string>{"beta"}));
}

TEST(IpcCall, StartAndStopArguments) {
    _func_t good[] = {{"echo", Echo}};
    _func_t missing[] = {{"echo", Echo}, {"none", nullptr}};
    _func_t twice[] = {{"echo", Echo}, {"echo", Echo}};
    struct Case {
        _func_t* table;
        size_t count;
    } bad[] = {{nullptr, 1}, {good, 0}, {missing, 2}, {twice, 2}};
    for (const Case& c : bad) {
        EXPECT_EQ(ipcs_start_server("local", c.table, c.count), -4);
    }
    EXPECT_EQ(ipcs_stop_server("local"), -2);
    ASSERT_EQ(ipcs_start_server("local", good, 1), 0);
    EXPECT_EQ(ipcs_start_server("local", good, 1), -3);

    // Served on its own thread, so this process can call itself.
    char out[16] = {};
    int result = 0;
    EXPECT_EQ(ipcs_call_server("local.echo", "same", 5, &result, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "same");
    EXPECT_EQ(result, 1);
    auto other = StartServers({"local2"});
    Peer refused({"server", "local"});
    EXPECT_EQ(refused.WaitFor("failed"), "failed local -2") << "the name is taken host-wide";

    EXPECT_EQ(ipcs_stop_server("local"), 0);
    EXPECT_EQ(ipcs_stop_server("local"), -2);
    EXPECT_EQ(ipcs_call_server("local.echo", "x", 2, &result, out, 0), -2);
}

TEST(IpcCall, ConcurrentClientsTakeTurns) {
    auto server = StartServers({"turns"});
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Peer>(
            std::vector<std::string>{"client", "turns.echo", "300", "c" + std::to_string(i)}));
    }
    for (auto& c : clients) {
        EXPECT_EQ(c->WaitFor("", 60), "ok 300");
        EXPECT_EQ(c->Finish(), 0);
    }
}

TEST(IpcCall, ThreadsOfOneProcessTakeTurns) {
    _func_t table[] = {{"echo", Echo}};
    ASSERT_EQ(ipcs_start_server("inproc", table, 1), 0);
    auto remote = StartServers({"remote"});
    std::string remotePrefix = std::to_string(remote->pid()) + ":";
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string in = "t" + std::to_string(t) + "#" + std::to_string(i);
                const char* call = i % 2 ? "inproc.echo" : "remote.echo";
                std::string want = i % 2 ? in : remotePrefix + in;
                char out[64] = {};
                if (ipcs_call_server(call, in.c_str(), in.size() + 1, nullptr, out, sizeof(out)) !=
                        0 ||
                    want != out) {
                    ++bad;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(ipcs_stop_server("inproc"), 0);
}

TEST(IpcCall, SlowStoppedOrDeadServerGivesTimeout) {
    auto server = StartServers({"sleepy"});
    int result = 0;
    char out[64];
    EXPECT_EQ(ipcs_call_server_v2("sleepy.slow", nullptr, 0, &result, out, 0, 100), -3);
    // The abandoned call ends on the server; the next caller gets its own reply.
    result = 0;
    EXPECT_EQ(ipcs_call_server_v2("sleepy.add", "\1\0\0\0\2\0\0\0", 8, &result, out, 4, 5000), 0);
    EXPECT_EQ(result, 3);

    server->Kill();
    EXPECT_EQ(ipcs_call_server_v2("sleepy.echo", "x", 2, &result, out, 0, 200), -3)
        << "registered but gone";
    EXPECT_EQ(ServerList(), std::vector<std::string>{}) << "listing drops the dead entry";
    EXPECT_EQ(ipcs_call_server_v2("sleepy.echo", "x", 2, &result, out, 0, 200), -2);

    auto again = StartServers({"sleepy"});
    EXPECT_EQ(ipcs_call_server("sleepy.echo", "up", 3, &result, out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), std::to_string(again->pid()) + ":up");
}

TEST(IpcCall, RegistryLockOfKilledServerIsRecovered) {
    Peer holder({"lock-registry", "holder"});
    ASSERT_EQ(holder.WaitFor("locked"), "locked");
    holder.Kill();  // dies holding the registry lock and still registered

    _func_t table[] = {{"echo", Echo}};
    ASSERT_EQ(ipcs_start_server("holder", table, 1), 0) << "lock recovered, dead entry dropped";
    auto other = StartServers({"after"});
    char out[16] = {};
    int result = 0;
    EXPECT_EQ(ipcs_call_server("holder.echo", "mine", 5, &result, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "mine");
    EXPECT_EQ(ipcs_call_server("after.echo", "x", 2, &result, out, sizeof(out)), 0);
    EXPECT_EQ(ServerList(), (std::vector<std::string>{"holder", "after"}));
    EXPECT_EQ(ipcs_stop_server("holder"), 0);
}
