// The service-information provider: status read and written from another
// process, the message queue's limit, and broadcasts.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "IpcServer.h"
#include "IpcsTestSupport.h"
#include "KeyManager.h"
#include "Shm.h"
#include "ipcs.h"
#include "service_info.h"

using ipcs_test::Peer;

namespace {

std::unique_ptr<Peer> StartPeer(const char* mode, const char* name) {
    auto peer = std::make_unique<Peer>(std::vector<std::string>{mode, name});
    EXPECT_EQ(peer->WaitFor("ready"), "ready") << mode << " " << name;
    return peer;
}

void WaitForNextSecond() {
    time_t now = time(nullptr);
    while (time(nullptr) == now) {
        usleep(1000);
    }
}

_service_msg_t Message(long seq) {
    _service_msg_t msg{};
    memcpy(msg.body, &seq, sizeof(seq));
    return msg;
}

}  // namespace

TEST(ServiceInfo, LocalFunctionsBeforeAndAfterStart) {
    // Only a process where no provider ever started can show the refusals.
    Peer fresh({"unstarted"});
    EXPECT_EQ(fresh.WaitFor("set="), "set=-1 get=-1") << "never started";
    EXPECT_EQ(fresh.Finish(), 0);

    _service_info_t info{};
    _service_msg_t msg{};
    EXPECT_EQ(server_start_service_info_provider(nullptr), -1);
    EXPECT_EQ(server_stop_service_info_provider(nullptr), 0);
    EXPECT_EQ(client_get_service_info(nullptr, &info), -1);
    EXPECT_EQ(client_send_service_msg("x", nullptr), -1);
    EXPECT_EQ(client_broadcast_msg(nullptr), -1);

    server_clear_service_info();
    ASSERT_EQ(server_start_service_info_provider("self"), 0);
    ASSERT_EQ(server_get_service_info(&info), 0);
    EXPECT_STREQ(info.name, "self");
    EXPECT_EQ(info.state, 2);
    EXPECT_EQ(info.pid, getpid());
    info.state = 9;
    info.service[0] = 0x5a;
    ASSERT_EQ(server_set_service_info(&info), 0);
    EXPECT_EQ(server_start_service_info_provider("self"), -3);
    _service_info_t kept{};
    ASSERT_EQ(server_get_service_info(&kept), 0);
    EXPECT_EQ(kept.state, 9) << "a failed start leaves the information alone";
    EXPECT_EQ(kept.service[0], 0x5a);
    EXPECT_EQ(server_get_service_info(nullptr), -1);
    EXPECT_EQ(server_get_service_msg(&msg), -2);
    EXPECT_EQ(server_get_service_latest_msg(nullptr), -1);

    for (long i : {1, 2, 3}) {
        _service_msg_t m = Message(i);
        // The message is longer than a call's input block; its tail must arrive too.
        memset(m.body + sizeof(m.body) - 40, static_cast<int>(i), 40);
        int64_t before = time(nullptr);
        ASSERT_EQ(client_send_service_msg("self", &m), 0);
        int64_t after = time(nullptr);
        EXPECT_TRUE(m.send_time >= before && m.send_time <= after)
            << "the send time is stamped into the caller's message: " << m.send_time;
    }
    long seq = 0;
    ASSERT_EQ(server_get_service_msg(&msg), 0);
    memcpy(&seq, msg.body, sizeof(seq));
    EXPECT_EQ(seq, 1) << "oldest first";
    _service_msg_t want = Message(1);
    memset(want.body + sizeof(want.body) - 40, 1, 40);
    EXPECT_EQ(memcmp(msg.body, want.body, sizeof(want.body)), 0) << "the whole message arrives";
    ASSERT_EQ(server_get_service_latest_msg(&msg), 0);
    memcpy(&seq, msg.body, sizeof(seq));
    EXPECT_EQ(seq, 3);
    EXPECT_EQ(server_clear_service_info(), 0);
    EXPECT_EQ(server_get_service_msg(&msg), -2);

    // The output block carried the tails of the messages; a plain call after
    // them must get none of it back.
    char out[IPCS_BLOCK_SIZE];
    memset(out, 0x77, sizeof(out));
    ASSERT_EQ(ipcs_call_server("self.set_status", &info, sizeof(info), nullptr, out, sizeof(out)),
              0);
    EXPECT_EQ(std::count(out, out + sizeof(out), 0), static_cast<long>(sizeof(out)));
    EXPECT_EQ(server_stop_service_info_provider("self"), 0);

    const std::string longName(70, 'n');
    ASSERT_EQ(server_start_service_info_provider(longName.c_str()), 0);
    ASSERT_EQ(server_get_service_info(&info), 0);
    EXPECT_EQ(std::string(info.name), longName.substr(0, 63)) << "the name stays terminated";
    EXPECT_EQ(server_stop_service_info_provider(longName.c_str()), 0);
}

TEST(ServiceInfo, StatusAcrossProcesses) {
    auto svc = StartPeer("provider", "svc.status");
    // The running time is the provider's clock at the read minus the start
    // time; the read happens between the two readings of the same clock here.
    auto read = [](_service_info_t& info, int64_t& before, int64_t& after) {
        before = time(nullptr);
        ASSERT_EQ(client_get_service_info("svc.status", &info), 0);
        after = time(nullptr);
        EXPECT_GE(info.start_time + info.running_time, before);
        EXPECT_LE(info.start_time + info.running_time, after);
    };
    _service_info_t first{}, second{};
    int64_t b1, a1, b2, a2;
    read(first, b1, a1);
    WaitForNextSecond();
    sleep(1);
    read(second, b2, a2);
    EXPECT_STREQ(first.name, "svc.status");
    EXPECT_EQ(first.state, 2);
    EXPECT_EQ(first.pid, svc->pid());
    EXPECT_EQ(second.start_time, first.start_time);
    EXPECT_GE(second.running_time, first.running_time + 1) << "a second apart, it has grown";

    _service_info_t mine = second;
    strcpy(mine.name, "renamed");
    mine.state = 5;
    memset(mine.service, 0xab, sizeof(mine.service));
    ASSERT_EQ(client_set_service_info("svc.status", &mine), 0);
    _service_info_t back{};
    ASSERT_EQ(client_get_service_info("svc.status", &back), 0);
    EXPECT_STREQ(back.name, "renamed");
    EXPECT_EQ(back.state, 5);
    EXPECT_EQ(memcmp(back.service, mine.service, sizeof(mine.service)), 0);
    EXPECT_EQ(client_get_service_info("absent", &back), -2);
}

TEST(ServiceInfo, QueueKeepsNewestTenThousand) {
    auto svc = StartPeer("provider", "queue");
    // A send may miss its 50 ms on a busy machine; the next one goes on with a
    // new number, and what counts is that 10001 were taken.
    long taken = 0, seq = 0;
    for (; taken <= IPCS_SERVICE_MSG_MAX && seq < 3 * IPCS_SERVICE_MSG_MAX; ++seq) {
        _service_msg_t msg = Message(seq);
        taken += client_send_service_msg("queue", &msg) == 0;
    }
    ASSERT_EQ(taken, IPCS_SERVICE_MSG_MAX + 1);
    svc->Send("stats");
    long count = 0, latest = 0, oldest = 0;
    int ordered = 0;
    std::string stats = svc->WaitFor("stats");
    ASSERT_EQ(sscanf(stats.c_str(), "stats count=%ld latest=%ld oldest=%ld ordered=%d", &count,
                     &latest, &oldest, &ordered),
              4)
        << stats;
    EXPECT_EQ(count, IPCS_SERVICE_MSG_MAX);
    EXPECT_EQ(latest, seq - 1) << "the newest is the last one sent";
    EXPECT_GE(oldest, 1) << "the oldest was dropped";
    EXPECT_EQ(ordered, 1) << "kept in the order sent";
}

TEST(ServiceInfo, BroadcastPassesPlainServers) {
    auto plain = StartPeer("server", "plain");
    auto other = StartPeer("provider", "other");
    ASSERT_EQ(server_start_service_info_provider("local"), 0);
    server_clear_service_info();
    char names[64 * 4] = {};
    ASSERT_EQ(client_get_service_name_list(names, 4), 3);
    EXPECT_STREQ(names, "plain") << "the plain server comes first and answers -5";

    _service_msg_t msg = Message(77);
    EXPECT_EQ(client_broadcast_msg(&msg), 0);
    // The plain server was called too: its call area (status text at byte 4164
    // of 6212) still holds its answer.
    IPCS::KeyManager registry(IPCS::IPCS_REGISTRY_BASE);
    IPCS::_ipc_keys_t keys;
    ASSERT_TRUE(registry.query_key("plain", keys));
    IPCS::Shm area(keys.shm_key, 6212);
    ASSERT_TRUE(area.ok());
    EXPECT_STREQ(static_cast<const char*>(area.mem()) + 4164, "can't find func_name: notify");
    _service_msg_t got{};
    ASSERT_EQ(server_get_service_msg(&got), 0) << "reached the server after the plain one";
    long seq = 0;
    memcpy(&seq, got.body, sizeof(seq));
    EXPECT_EQ(seq, 77);
    EXPECT_NE(got.send_time, 0);
    other->Send("stats");
    EXPECT_EQ(other->WaitFor("stats"), "stats count=1 latest=77 oldest=-1 ordered=1");
    EXPECT_EQ(server_stop_service_info_provider("local"), 0);
}
