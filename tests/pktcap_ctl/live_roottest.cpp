// Live capture end to end: a real TCP conversation on loopback, captured by the agent's
// capture modules and delivered to orv-engine-sink, against tcpdump with the same filter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "AgentSettings.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap/spc_upload_task.h"
#include "pktcap_ctl_env.h"
#include "tests/support/Prerequisite.h"

using pktcap_ctl::Frames;
using pktcap_ctl::PcapFrames;
using pktcap_ctl::Root;
using pktcap_ctl::Spawn;
using pktcap_ctl::WaitFor;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// TCP ports of an Ethernet/IPv4 frame; {0, 0} for anything else.
std::pair<int, int> Ports(const std::string& f) {
    if (f.size() < 14 + 20 + 4 || static_cast<unsigned char>(f[12]) != 0x08 || f[13] != 0)
        return {0, 0};
    const size_t ihl = (static_cast<unsigned char>(f[14]) & 0x0f) * 4;
    const auto* t = reinterpret_cast<const unsigned char*>(f.data() + 14 + ihl);
    return {t[0] << 8 | t[1], t[2] << 8 | t[3]};
}

int Listen(const char* addr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 4);
    return fd;
}

int PortOf(int fd) {
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
    return ntohs(sa.sin_port);
}

// One conversation: the client sends rounds messages, the server echoes each, both close.
void Converse(int listenFd, int rounds) {
    std::thread server([listenFd] {
        int c = accept(listenFd, nullptr, nullptr);
        char buf[256];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0)
            (void)!write(c, buf, static_cast<size_t>(n));
        close(c);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(PortOf(listenFd)));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    char buf[64];
    for (int i = 0; i < rounds; ++i) {
        const int len = snprintf(buf, sizeof buf, "SELECT %d FROM dual;", i);
        ASSERT_EQ(write(fd, buf, static_cast<size_t>(len)), len);
        ASSERT_GT(read(fd, buf, sizeof buf), 0);
    }
    shutdown(fd, SHUT_WR);
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    server.join();
}

// "N captured, speed" of the last statistics line after offset; -1 when none yet.
long long CapturedInStats(const std::string& log, size_t offset) {
    size_t at = log.rfind("performance statistics [");
    if (at == std::string::npos || at < offset)
        return -1;
    size_t nl = log.find("\n             ", at);
    if (nl == std::string::npos)
        return -1;
    return std::stoll(log.substr(nl + 14));
}

}  // namespace

TEST(LiveCaptureTest, LoopbackConversationReachesTheSinkAsTcpdumpSeesIt) {
    std::string why;
    if (!pktcap_ctl::EnterPrivateNetns(&why))
        ORV_SKIP_MISSING() << why;
    if (!pktcap_ctl::LoadPcap())
        ORV_SKIP_MISSING() << "libpcap not found";
    if (system("command -v tcpdump >/dev/null") != 0)
        ORV_SKIP_MISSING() << "tcpdump not installed";
    const std::string sinkBin = std::string(ORV_BUILD_DIR) + "/bin/orv-engine-sink";
    if (!std::filesystem::exists(sinkBin))
        ORV_SKIP_MISSING() << "orv-engine-sink not built";
    Root::Reset();
    const std::string d = Root::Dir();

    const pid_t sink = Spawn({sinkBin, "--listen", "127.0.0.2:0", "--pcap-out", d + "/sink.pcap",
                              "--ready-file", d + "/sink.ready"},
                             d + "/sink.out", d + "/sink.err");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(d + "/sink.ready"); }, 10))
        << ReadFile(d + "/sink.err");
    std::string sinkAddr = ReadFile(d + "/sink.ready");
    sinkAddr.erase(sinkAddr.find_last_not_of("\r\n") + 1);

    const int monitored = Listen("127.0.0.1"), other = Listen("127.0.0.1");
    pktcap_ctl::ConfigureStart(sinkAddr, {"lo"});
    Root::WriteEndpoints("[{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(PortOf(monitored)) +
                         "}]");
    g_PerfUpdateSpeed = 2;
    ASSERT_EQ(PktcapStart(), PKTCAP_OK) << Root::Log();
    ASSERT_EQ(g_PktCap->Tasks().size(), 1u);

    // tcpdump on the same interface with the filter the agent logged.
    const std::string log = Root::Log();
    const size_t f = log.find("filter:\n");
    ASSERT_NE(f, std::string::npos) << log;
    const std::string filter = log.substr(f + 8, log.find('\n', f + 8) - f - 8);
    // The loopback term could take the upload to the sink: it is kept out.
    EXPECT_NE(filter.find("and not (host 127.0.0.2 and port"), std::string::npos) << filter;
    const pid_t td = Spawn(
        {"tcpdump", "-i", "lo", "-s", "65535", "-U", "-Z", "root", "-w", d + "/td.pcap", filter},
        d + "/td.out", d + "/td.err");
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(d + "/td.err").find("listening on") != std::string::npos; }, 10))
        << ReadFile(d + "/td.err");

    Converse(monitored, 20);
    Converse(other, 5);

    // Everything tcpdump saw must reach the sink while capture runs: the engine
    // acknowledges what it took.
    Frames want;
    auto delivered = [] { return g_PktupdTask->Client()->GetStats().delivered; };
    ASSERT_TRUE(WaitFor(
        [&] {
            want = PcapFrames(d + "/td.pcap");
            return want.size() >= 40 && delivered() >= want.size();
        },
        15))
        << "tcpdump " << want.size() << ", delivered " << delivered();
    const size_t statsFrom = Root::Log().size();
    // A statistics line written after the last frame arrived counts all of them.
    ASSERT_TRUE(WaitFor([&] { return CapturedInStats(Root::Log(), statsFrom) >= 0; }, 10));
    const long long statsCaptured = CapturedInStats(Root::Log(), statsFrom);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PktcapStop(), 0);
    const double stopMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    testing::Test::RecordProperty("pktcap_stop_ms", std::to_string(stopMs));
    kill(td, SIGINT);
    waitpid(td, nullptr, 0);
    want = PcapFrames(d + "/td.pcap");
    kill(sink, SIGTERM);
    int status = 0;
    waitpid(sink, &status, 0);
    const Frames got = PcapFrames(d + "/sink.pcap");

    EXPECT_EQ(got, want) << "sink " << got.size() << " frames, tcpdump " << want.size();
    for (const std::string& frame : got) {
        const auto [sport, dport] = Ports(frame);
        EXPECT_TRUE(sport == PortOf(monitored) || dport == PortOf(monitored))
            << sport << " -> " << dport;
    }
    EXPECT_EQ(statsCaptured, static_cast<long long>(got.size())) << Root::Log();
    const std::string summary = ReadFile(d + "/sink.out");
    EXPECT_NE(summary.find("\"frames\":" + std::to_string(got.size())), std::string::npos)
        << summary;

    // A start after the stop starts clean.
    ASSERT_EQ(PktcapStart(), PKTCAP_OK);
    EXPECT_EQ(PktcapStatus(), PKTCAP_RUNNING);
    EXPECT_EQ(g_PktCap->Tasks().size(), 1u);
    EXPECT_EQ(PktcapStop(), 0);
    close(monitored);
    close(other);
}
