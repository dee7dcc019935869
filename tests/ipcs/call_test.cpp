// IPC servers and clients in separate processes: result codes, turns taken by
// concurrent clients, servers that stop or die, callers that die or give up,
// and a dead or busy lock holder.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcServer.h"
#include "IpcsTestSupport.h"
#include "KeyManager.h"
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
    // Gone for good: the kernel frees its lock a moment before its files, and
    // with them the mark that keeps its entry.
    holder.Finish();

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

namespace {

int WhoFirst(void*, void*) {
    return 1;
}

int WhoSecond(void*, void*) {
    return 2;
}

// Waits until every thread of `pid` has stopped (a stop signal takes effect
// a little later than it is sent).
bool AllThreadsStopped(pid_t pid) {
    return ipcs_test::WaitUntil([pid] {
        std::error_code ec;
        int threads = 0;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream f(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            size_t paren = stat.rfind(')');
            if (paren == std::string::npos || paren + 2 >= stat.size() ||
                (stat[paren + 2] != 't' && stat[paren + 2] != 'T')) {
                return false;
            }
            ++threads;
        }
        return threads > 0;
    });
}

// Registry entry of `name` as it is stored (no dropping of stale entries).
bool RawEntry(const char* name, IPCS::_ipc_keys_t& keys) {
    IPCS::KeyManager registry(IPCS::IPCS_REGISTRY_BASE);
    return registry.query_key(name, keys);
}

}  // namespace

// Whatever point of a call its caller dies at, the next caller is served.
TEST(IpcCall, DeadCallerNeverWedgesServer) {
    struct Case {
        const char* what;
        std::function<void(const std::string& server, Peer& serverPeer)> die;
    } cases[] = {
        {"dies copying its input after taking the turn",
         [](const std::string& server, Peer&) {
             Peer caller({"crash-call", server + ".echo"});
             EXPECT_EQ(caller.WaitFor("survived", 20), "");
             EXPECT_NE(caller.Finish(), 0);
         }},
        {"killed while its function runs",
         [](const std::string& server, Peer& serverPeer) {
             Peer caller({"call", server + ".slow", "5000"});
             EXPECT_EQ(serverPeer.WaitFor("slow"), "slow");
             caller.Kill();
         }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "wedge" + std::to_string(i++);
        auto server = StartServers({name});
        c.die(name, *server);
        char out[64] = {};
        int result = 0;
        EXPECT_EQ(ipcs_call_server((name + ".echo").c_str(), "next", 5, &result, out, sizeof(out)),
                  0);
        EXPECT_EQ(std::string(out), std::to_string(server->pid()) + ":next");
    }
}

// A caller that gives up leaves nothing behind that the server must wait out:
// a call the server never took is withdrawn and never runs.
TEST(IpcCall, AbandonedCallLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::function<void(const std::string& server, Peer& serverPeer)> abandon;
    } cases[] = {
        {"server stopped before it took the call",
         [](const std::string& server, Peer& serverPeer) {
             // Lets the server get back to waiting for the next call.
             usleep(100 * 1000);
             serverPeer.Signal(SIGSTOP);
             ASSERT_TRUE(AllThreadsStopped(serverPeer.pid()));
             int result = 0;
             EXPECT_EQ(ipcs_call_server_v2((server + ".count").c_str(), nullptr, 0, &result,
                                           nullptr, 0, 50),
                       -3);
             serverPeer.Signal(SIGCONT);
         }},
        {"function slower than the limit",
         [](const std::string& server, Peer& serverPeer) {
             int result = 0;
             EXPECT_EQ(ipcs_call_server_v2((server + ".slow").c_str(), nullptr, 0, &result, nullptr,
                                           0, 100),
                       -3);
             EXPECT_EQ(serverPeer.WaitFor("slow"), "slow");
         }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "abandon" + std::to_string(i++);
        auto server = StartServers({name});
        char out[64] = {};
        ASSERT_EQ(ipcs_call_server((name + ".echo").c_str(), "x", 2, nullptr, out, sizeof(out)), 0);
        c.abandon(name, *server);
        int result = 0;
        EXPECT_EQ(ipcs_call_server((name + ".count").c_str(), nullptr, 0, &result, nullptr, 0), 0);
        EXPECT_EQ(result, 1) << "only this call of count ran";
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(ipcs_call_server((name + ".echo").c_str(), "y", 2, &result, out, sizeof(out)),
                      0);
        }
    }
}

TEST(IpcCall, ServedFunctionStopsItsOwnServer) {
    auto server = StartServers({"selfstop", "bystander"});
    int result = 99;
    EXPECT_EQ(ipcs_call_server("selfstop.stopself", "selfstop", 9, &result, nullptr, 0), 0);
    EXPECT_EQ(result, 0) << "the stop is accepted and completes after the function";
    char out[64];
    EXPECT_TRUE(ipcs_test::WaitUntil([&] {
        return ipcs_call_server_v2("selfstop.echo", "x", 2, nullptr, out, 0, 200) == -2;
    })) << "unregistered once the function returned";
    EXPECT_EQ(ipcs_call_server("bystander.echo", "x", 2, nullptr, out, sizeof(out)), 0);
    server->Send("quit");
    EXPECT_EQ(server->WaitFor("stopped selfstop"), "stopped selfstop -2");
    EXPECT_EQ(server->Finish(), 0) << "the process neither aborted nor crashed";
}

// A process that ends without stopping its servers ends cleanly and leaves
// no entry behind, however it ends.
TEST(IpcCall, ProcessEndingWithServersRunningLeavesNoEntry) {
    struct Case {
        const char* what;
        std::function<void(const std::string& name, Peer& peer)> end;
    } cases[] = {
        {"returns from main", [](const std::string&, Peer& peer) { peer.Send("exit"); }},
        {"exits from a served function",
         [](const std::string& name, Peer&) {
             Peer caller({"call", name + ".exit", "2000"});
             EXPECT_NE(caller.WaitFor("rc=", 20), "");
         }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "leave" + std::to_string(i++);
        Peer peer({"leave", name});
        ASSERT_EQ(peer.WaitFor("ready"), "ready");
        c.end(name, peer);
        EXPECT_EQ(peer.Finish(), 0);
        IPCS::_ipc_keys_t keys;
        EXPECT_FALSE(RawEntry(name.c_str(), keys)) << "server entry left behind";
        EXPECT_FALSE(RawEntry((name + ".info").c_str(), keys)) << "provider entry left behind";
    }
}

// A live process holding the registry lock must not hold a call past its limit.
TEST(IpcCall, LimitCoversRegistryLookup) {
    Peer holder({"lock-registry", "lockheld"});
    ASSERT_EQ(holder.WaitFor("locked"), "locked");
    struct Case {
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {{"call", "lockheld.echo", "100"}, "rc=-3"},
        {{"send", "lockheld"}, "rc=-3"},
        {{"broadcast"}, "rc=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Peer caller(c.args);
        EXPECT_EQ(caller.WaitFor("rc=", 10).substr(0, strlen(c.want)), c.want);
    }
    holder.Kill();
}

// Keys stay with the server that has them, even when another process removed
// its entry: a new server of the same process gets keys of its own.
TEST(IpcCall, KeysNeverSharedByTwoLiveServers) {
    _func_t first[] = {{"who", WhoFirst}};
    _func_t second[] = {{"who", WhoSecond}};
    ASSERT_EQ(ipcs_start_server("keys1", first, 1), 0);
    IPCS::_ipc_keys_t k1, k2;
    ASSERT_TRUE(RawEntry("keys1", k1));
    Peer other({"unregister", "keys1"});
    EXPECT_EQ(other.WaitFor("unregistered"), "unregistered 1");
    ASSERT_EQ(ipcs_start_server("keys2", second, 1), 0);
    ASSERT_TRUE(RawEntry("keys2", k2));
    EXPECT_STRNE(k1.shm_key, k2.shm_key);
    int wrong = 0;
    for (int i = 0; i < 200; ++i) {
        int result = 0;
        if (ipcs_call_server("keys2.who", nullptr, 0, &result, nullptr, 0) != 0 || result != 2) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ipcs_stop_server("keys2"), 0);
    EXPECT_EQ(ipcs_stop_server("keys1"), -1) << "its entry was already gone";
}
