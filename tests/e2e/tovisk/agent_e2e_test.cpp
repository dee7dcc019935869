// The console against real agents: one registered with its data center and forwarding
// live loopback capture to the engine sink, and one that holds its lock but does not
// answer (stopped with SIGSTOP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "console_session.h"
#include "tests/support/Prerequisite.h"
#include "utilif/ConfigStore.h"

using namespace std::chrono_literals;
using orvtest::AgentRoot;
using orvtest::Child;
using orvtest::ConsoleSession;
using orvtest::LoopbackIp;
using orvtest::Occurrences;
using orvtest::Slurp;
using orvtest::WaitUntil;

namespace {

const char* const kMenuPrompt = "Your Choice: ";
const char* const kPause = "Press any key to continue . . . ";

// Destination or source TCP ports of the Ethernet/IPv4 frames of a pcap file.
std::vector<int> FramePorts(const std::string& path) {
    const std::string d = Slurp(path);
    std::vector<int> ports;
    for (size_t off = 24; off + 16 <= d.size();) {
        uint32_t incl;
        std::memcpy(&incl, d.data() + off + 8, 4);
        if (off + 16 + incl > d.size())
            break;
        const std::string f = d.substr(off + 16, incl);
        off += 16 + incl;
        if (f.size() < 38 || f[23] != 6)
            continue;
        const size_t l4 = 14 + (f[14] & 0x0f) * 4;
        const int sport = ((unsigned char)f[l4] << 8) | (unsigned char)f[l4 + 1];
        const int dport = ((unsigned char)f[l4 + 2] << 8) | (unsigned char)f[l4 + 3];
        ports.push_back(sport < dport ? sport : dport);
    }
    return ports;
}

class ConsoleWithAgent : public ::testing::Test {
  protected:
    void TearDown() override {
        for (Child* c : {&agent_, &sink_, &dcenter_})
            if (c->Pid() > 0) {
                c->Signal(SIGCONT);
                c->Signal(SIGKILL);
                c->Wait(5s);
            }
    }

    std::string Cfg(const char* section, const char* key) {
        return usap_get_value(root_.ConfigFile().c_str(), section, key, "<absent>");
    }
    bool AgentLogged(const std::string& text) {
        return agent_.ErrSoFar().find(text) != std::string::npos;
    }
    // One connection attempt to ip:port, refused: a SYN and a RST on the loopback.
    static void Knock(const std::string& ip, int port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        close(fd);
    }

    AgentRoot root_{{"pellorn", "tovisk", "orv-dcenter", "orv-engine-sink"}};
    Child agent_, sink_, dcenter_;
};

// Stop and start from the menu against a registered agent capturing live on the loopback:
// the run state in pellorn.cfg follows, frames stop reaching the engine while stopped and
// flow again after the start; the status screen tells the agent's identity and state.
TEST_F(ConsoleWithAgent, StopAndStartCaptureOfARegisteredAgent) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "live capture needs root";
    const std::string ip = LoopbackIp(63), db = LoopbackIp(64), etc = root_.Path("etc"),
                      state = root_.Path("dcstate");
    if (std::system((std::string(ORV_SOURCE_DIR) + "/scripts/mkcerts " + etc + " " + ip +
                     " >/dev/null 2>&1")
                        .c_str()) != 0)
        ORV_SKIP_MISSING() << "scripts/mkcerts could not make certificates (openssl missing?)";
    std::system(("mkdir -p " + state + "/config " + state + "/commands").c_str());
    // One monitored port per phase: running, stopped, running again.
    const int kRunPort = 5431, kStoppedPort = 5432, kAgainPort = 5433;
    std::ofstream(state + "/policy.json")
        << R"([{"type":0,"nod_id":"3","nod_name":"engine three","nod_ip":")" << ip
        << R"(","nod_port":"43777","nod_ssid":"e3"},)"
        << R"({"type":2,"pause_on_heavy":"0","heavy_threshold":"90","heavy_duration":"60",)"
        << R"("resume_on_light":"0","light_threshold":"5","light_duration":"60"},)"
        << R"({"type":4,"t_sys_if":[{"if_key":"lo","if_type":"0","if_attr":""}]},)"
        << R"({"type":8,"nod_name":"agent-console"},{"type":16,"ip_exception":""}])";
    std::ofstream(state + "/config/monit_endpoint.json")
        << R"([{"ip":")" << db << R"(","port":5431},{"ip":")" << db << R"(","port":5432},)"
        << R"({"ip":")" << db << R"(","port":5433}])";
    root_.SetConfig("UPPER_NODE", "HOST", ip);
    root_.SetConfig("UPPER_NODE", "SSID", "dc-ssid");
    root_.SetConfig("UPPER_NODE", "REGISTERED", "1");
    root_.SetConfig("LOCAL_NODE", "SSID", "agent-console-ssid");
    root_.SetConfig("LOCAL_NODE", "ID", "12");
    root_.SetConfig("ENGINE_NODE", "DATA_PORT", "43779");
    root_.SetConfig("SERVICES", "PELLORN", "1");
    dcenter_ = root_.Start(
        "orv-dcenter",
        {"--listen", ip + ":43777", "--state", state, "--cert", etc + "/server.pem", "--key",
         etc + "/server.key", "--client-ca", etc + "/ca.pem", "--ready", root_.Path("dc.ready")});
    ASSERT_TRUE(WaitUntil([&] { return !Slurp(root_.Path("dc.ready")).empty(); }, 10s));
    // The first sink ends after two frames: proof that capture reaches the engine.
    sink_ = root_.Start("orv-engine-sink", {"--listen", ip + ":43779", "--pcap-out",
                                            root_.Path("sink1.pcap"), "--count", "2"});
    agent_ = root_.Start("pellorn", {"-s", "-l", "DEBUG"});
    ASSERT_TRUE(WaitUntil(
        [&] { return AgentLogged("host " + db) && AgentLogged("recover pkt service state :true"); },
        30s))
        << agent_.ErrSoFar();

    ConsoleSession con(root_, {"-e", "UTF-8", "-d"});
    ASSERT_TRUE(con.WaitFor(kMenuPrompt)) << con.Out() << con.Err();
    EXPECT_NE(con.Out().find("1) Unregister Agent\n2) Stop Service\n3) System Status\n"),
              std::string::npos)
        << con.Out();
    EXPECT_TRUE(WaitUntil(
        [&] {
            Knock(db, kRunPort);
            return !sink_.Running();
        },
        20s))
        << "no frame reached the engine";
    sink_.Wait(5s);

    // Status while running.
    con.Type("3\n");
    ASSERT_TRUE(con.WaitFor(kPause)) << con.Out();
    for (const std::string& line :
         {std::string("\nAgent Name: agent-console\n"),
          std::string("\nAgent Version: v3.6.4.20810\n"),
          std::string("\nSSID: agent-console-ssid\n"), std::string("\nService Status: running\n"),
          "\nData Center: " + ip + "\n", "\nAudit Engine: " + ip + "\n"})
        EXPECT_NE(con.Out().find(line), std::string::npos) << line << con.Out();
    con.Type("\n");
    ASSERT_TRUE(con.WaitFor(kMenuPrompt, 2));

    // Stop.
    con.Type("2\n");
    ASSERT_TRUE(con.WaitFor(kPause, 2)) << con.Out();
    EXPECT_NE(con.Out().find("The service is stopping...\nThe service stopped successfully.\n"),
              std::string::npos)
        << con.Out();
    EXPECT_EQ(Cfg("RUNTIME", "PELLORN"), "0");
    EXPECT_EQ(Cfg("SERVICES", "PELLORN"), "0");
    // A sink that can only receive what is captured from now on, and what the first
    // one left unacknowledged when it ended (the agent keeps that for the engine).
    sink_ = root_.Start("orv-engine-sink",
                        {"--listen", ip + ":43779", "--pcap-out", root_.Path("sink2.pcap")});
    for (int i = 0; i < 10; ++i)
        Knock(db, kStoppedPort);
    con.Type("\n");
    ASSERT_TRUE(con.WaitFor(kMenuPrompt, 3));
    EXPECT_NE(con.Out().rfind("2) Start Service\n"), std::string::npos);
    con.Type("3\n");
    ASSERT_TRUE(con.WaitFor("\nService Status: stopped\n")) << con.Out();
    ASSERT_TRUE(con.WaitFor(kPause, 3));
    con.Type("\n");
    ASSERT_TRUE(con.WaitFor(kMenuPrompt, 4));

    // Start again.
    con.Type("2\n");
    ASSERT_TRUE(con.WaitFor(kPause, 4)) << con.Out();
    EXPECT_NE(con.Out().find("The service is starting...\nThe service started successfully.\n"),
              std::string::npos)
        << con.Out();
    EXPECT_EQ(Cfg("RUNTIME", "PELLORN"), "1");
    EXPECT_EQ(Cfg("SERVICES", "PELLORN"), "1");
    con.Type("\n");
    ASSERT_TRUE(con.WaitFor(kMenuPrompt, 5));
    EXPECT_EQ(Occurrences(con.Out(), "2) Stop Service\n"), 3) << con.Out();
    // The sink writes what it acknowledges before it does.
    auto again = [&] {
        int n = 0;
        for (int p : FramePorts(root_.Path("sink2.pcap")))
            n += p == kAgainPort;
        return n;
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
            Knock(db, kAgainPort);
            return again() >= 1;
        },
        30s))
        << "frames did not flow again";
    sink_.Signal(SIGTERM);
    sink_.Wait(5s);
    for (int p : FramePorts(root_.Path("sink2.pcap")))
        EXPECT_NE(p, kStoppedPort) << "a frame of the stopped time reached the engine";

    con.Type("q\n");
    orvtest::ProcResult r = con.Proc().Wait(30s);
    EXPECT_EQ(r.exitCode, 0);
}

// An agent that holds its lock and its channel but answers nothing: every command gives
// up after its ten attempts with the failure text, the wanted state written before the
// command stays, and the console goes on. Once the agent runs again, so does the console.
TEST_F(ConsoleWithAgent, AgentThatDoesNotAnswer) {
    // Registered with a data center that is not there, no interface monitored: capture
    // runs with no device.
    root_.SetConfig("UPPER_NODE", "HOST", "127.0.0.254");
    root_.SetConfig("UPPER_NODE", "REGISTERED", "1");
    root_.SetConfig("ENGINE_NODE", "HOST", "127.0.0.1");
    root_.SetConfig("ENGINE_NODE", "DATA_PORT", "1");
    root_.SetConfig("SERVICES", "PELLORN", "1");
    // Stopped below: out of this test's process group, so that nothing but the test
    // continues it.
    root_.StartInOwnGroup();
    agent_ = root_.Start("pellorn", {"-s", "-l", "INFO"});
    ASSERT_TRUE(WaitUntil(
        [&] {
            return AgentLogged("waiting for command...") &&
                   AgentLogged("recover pkt service state :true");
        },
        30s))
        << agent_.ErrSoFar();

    ConsoleSession con(root_, {"-e", "UTF-8", "-d"});
    ASSERT_TRUE(con.WaitFor(kMenuPrompt)) << con.Out() << con.Err();
    ASSERT_NE(con.Out().find("2) Stop Service\n"), std::string::npos) << con.Out();

    agent_.Signal(SIGSTOP);
    // The menu's own log lines are all written before it shows.
    const int retBefore = Occurrences(con.Err(), "ret:2");
    const auto sent = std::chrono::steady_clock::now();
    con.Type("2\n");
    ASSERT_TRUE(con.WaitFor(kPause, 1, 60s)) << con.Out();
    // Reported, not asserted: about ten seconds.
    std::cout << "stop gave up after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " ms\n";
    EXPECT_NE(con.Out().find("The service is stopping...\nFailed to stop the service.\n"),
              std::string::npos)
        << con.Out();
    EXPECT_EQ(Occurrences(con.Err(), "ret:2") - retBefore, 11)
        << "the first read and ten one-second waits\n"
        << con.Err();
    EXPECT_EQ(Cfg("SERVICES", "PELLORN"), "0") << "the wanted state stays as written";
    EXPECT_EQ(Cfg("RUNTIME", "PELLORN"), "2") << "still pending";

    con.Type("\n");
    ASSERT_TRUE(con.WaitFor("2) Detection failed\n", 1, 60s)) << con.Out();
    // Item 2 now does nothing but draw the menu again.
    con.Type("2\n");
    ASSERT_TRUE(con.WaitFor("2) Detection failed\n", 2, 60s)) << con.Out();
    EXPECT_EQ(Occurrences(con.Out(), "The service is"), 1);
    con.Type("3\n");
    ASSERT_TRUE(con.WaitFor("\nService Status: detection failed\n", 1, 60s)) << con.Out();
    ASSERT_TRUE(con.WaitFor(kPause, 2));
    con.Type("\n");
    ASSERT_TRUE(con.WaitFor("2) Detection failed\n", 3, 60s)) << con.Out();
    EXPECT_EQ(Cfg("SERVICES", "PELLORN"), "0");

    // The agent goes on: it works off the commands that waited, the stop among them.
    agent_.Signal(SIGCONT);
    con.Type("3\n");
    ASSERT_TRUE(con.WaitFor("\nService Status: stopped\n", 1, 60s)) << con.Out();
    con.Type("\n");
    ASSERT_TRUE(con.WaitFor("2) Start Service\n", 1, 60s)) << con.Out();

    agent_.Signal(SIGSTOP);
    con.Type("2\n");
    ASSERT_TRUE(con.WaitFor("Failed to start the service.\n", 1, 60s)) << con.Out();
    EXPECT_EQ(Cfg("SERVICES", "PELLORN"), "1") << "the wanted state stays as written";
    EXPECT_TRUE(agent_.Running());
    agent_.Signal(SIGCONT);
    con.Type("\nq\n");
    orvtest::ProcResult r = con.Proc().Wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

}  // namespace
