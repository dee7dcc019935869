#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "pktcap/CaptureDevice.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap_ctl_env.h"
#include "tests/support/Prerequisite.h"

using pktcap_ctl::Root;
using pktcap_ctl::RxPackets;
using pktcap_ctl::WaitFor;

namespace {

class PktcapLiveTest : public pktcap_ctl::NetnsTest {
  protected:
    static void SetUpTestSuite() {
        Prepare(
            "ip link add orvd0 type veth peer name orvd1 && ip link set orvd0 up && "
            "ip link set orvd1 up");
    }
};

// Bytes of this process's memory mapped from the socket fd (a live handle's kernel
// capture ring).
uint64_t MappedBytes(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return 0;
    const std::string name = "socket:[" + std::to_string(st.st_ino) + "]";
    std::ifstream maps("/proc/self/maps");
    uint64_t total = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from = 0, to = 0;
        if (line.find(name) != std::string::npos &&
            sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2)
            total += to - from;
    }
    return total;
}

// Sends count 60-byte TCP frames 10.0.0.9 -> 10.0.0.5:1521 out of ifname; false when the
// socket cannot be had.
bool SendFrames(const char* ifname, int count) {
    const int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return false;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    sll.sll_protocol = htons(ETH_P_IP);
    unsigned char f[60] = {0x02, 0,    0,    0,    0,    0x0a, 0x02,      0,          0, 0,
                           0,    0x0b, 0x08, 0x00, 0x45, 0,    0,         40,         0, 0,
                           0,    0,    64,   6,    0,    0,    10,        0,          0, 9,
                           10,   0,    0,    5,    0x9c, 0x40, 1521 >> 8, 1521 & 0xff};
    f[14 + 20 + 12] = 0x50, f[14 + 20 + 13] = 0x10;  // header length, ACK
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        memcpy(f + 14 + 20 + 4, &i, sizeof i);  // a sequence number of its own
        ok = sendto(fd, f, sizeof f, 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll) ==
                 static_cast<ssize_t>(sizeof f) ||
             errno == ENOBUFS;
    }
    close(fd);
    return ok;
}

// Descriptors of this process open on path.
int OpenedBy(const std::filesystem::path& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
        if (std::filesystem::read_symlink(e.path(), ec) == path)
            ++n;
    return n;
}

}  // namespace

TEST_F(PktcapLiveTest, AStartHeldUpByTheDiskLosesNoFrameInTheKernel) {
    // The spool's first reservation is a synced write; on a busy disk it can take
    // seconds. Standing in for such a disk: a FIFO where the reservation's temporary
    // goes, its pipe full, so that the write into it waits until this test drains it.
    pktcap_ctl::ConfigureStart("127.0.0.1:9", {"orvd0"});
    Root::WriteEndpoints(R"([{"ip":"10.0.0.5","port":1521}])");
    Root::Set(cfg::CaptureKernelBuffer.section, cfg::CaptureKernelBuffer.key, "1");
    std::filesystem::create_directories(AgentSpoolPath());
    const std::filesystem::path fifo = AgentSpoolPath() + "/sequence.tmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int wr = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_GE(wr, 0);
    char block[4096] = {};
    while (write(wr, block, sizeof block) > 0) {
    }
    const uint64_t dropsBefore = g_PerfData.kernelDropped.Get();
    const uint64_t capturedBefore = g_PerfData.capturedPackets.Get();

    int rc = -1;
    std::thread start([&] { rc = PktcapStart(); });
    const bool held = WaitFor([&] { return OpenedBy(fifo) > 2; }, 30);
    // Frames come while the start waits on the disk: many times what the 1 MiB kernel
    // buffer holds, had the device been opened already.
    const uint64_t rx = RxPackets("orvd0");
    const bool sent = held && SendFrames("orvd1", 50000);
    const uint64_t arrived = RxPackets("orvd0") - rx;
    while (read(rd, block, sizeof block) > 0) {
    }
    close(wr);
    start.join();
    close(rd);
    ASSERT_TRUE(held) << "the start never wrote the reservation\n" << Root::Log();
    ASSERT_TRUE(sent) << strerror(errno);
    ASSERT_GE(arrived, 20000u);
    ASSERT_EQ(rc, PKTCAP_OK) << Root::Log();

    // Frames after the start are captured; the stop counts the kernel's last drops.
    const uint64_t afterStart = g_PerfData.capturedPackets.Get();
    ASSERT_TRUE(SendFrames("orvd1", 1000));
    EXPECT_TRUE(WaitFor([&] { return g_PerfData.capturedPackets.Get() - afterStart >= 1000; }, 30))
        << g_PerfData.capturedPackets.Get() - afterStart << " of 1000 captured";
    EXPECT_EQ(PktcapStop(), 0);
    EXPECT_EQ(g_PerfData.kernelDropped.Get() - dropsBefore, 0u)
        << "captured " << g_PerfData.capturedPackets.Get() - capturedBefore << "\n"
        << Root::Log();
}

TEST_F(PktcapLiveTest, TwoInterfacesShareTheRingBudget) {
    pktcap_ctl::ConfigureStart("127.0.0.1:9", {"orvd0", "missing0", "orvd1"});
    Root::WriteEndpoints(R"([{"ip":"10.0.0.5","port":1521}])");
    const uint64_t capacityBefore = g_PerfData.ringCapacity.Get();

    ASSERT_EQ(PktcapStart(), PKTCAP_OK) << Root::Log();
    ASSERT_EQ(g_PktCap->Tasks().size(), 2u);
    for (AgentPktcapTask* t : g_PktCap->Tasks()) {
        EXPECT_TRUE(t->IsLive());
        EXPECT_EQ(orv_ring_capacity(t->Device()->Ring()), 16u << 20);
    }
    EXPECT_EQ(g_PktCap->Tasks()[0]->Device()->Interface().id, "orvd0");
    EXPECT_EQ(g_PktCap->Tasks()[1]->Device()->Interface().id, "orvd1");
    EXPECT_EQ(g_PerfData.ringCapacity.Get() - capacityBefore, 32u << 20);
    EXPECT_EQ(PktcapStatus(), PKTCAP_RUNNING);
    const std::string log = Root::Log();
    EXPECT_NE(log.find("Open capture device, buffer size: 32.0 MB, filter:\ntcp and ((host "
                       "10.0.0.5 and (port 1521)))"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("capture device: orvd0"), std::string::npos);
    EXPECT_NE(log.find("capture device: orvd1"), std::string::npos);

    EXPECT_EQ(PktcapStop(), 0);
    EXPECT_EQ(PktcapStatus(), PKTCAP_STOPPED);
    ASSERT_EQ(PktcapStart(), PKTCAP_OK);
    EXPECT_EQ(g_PktCap->Tasks().size(), 2u);
    EXPECT_EQ(PktcapStatus(), PKTCAP_RUNNING);
}

TEST_F(PktcapLiveTest, EachInterfaceGetsTheConfiguredKernelBuffer) {
    const struct {
        const char* mib;  // CAPTURE/KERNEL_BUFFER, null: not set
        uint64_t bytes;
        bool warned;
    } cases[] = {{nullptr, 32u << 20, false},
                 {"8", 8u << 20, false},
                 {"0", 32u << 20, true},
                 {"1025", 32u << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mib ? c.mib : "unset");
        Root::Reset();
        pktcap_ctl::ConfigureStart("127.0.0.1:9", {"orvd0", "orvd1"});
        Root::WriteEndpoints(R"([{"ip":"10.0.0.5","port":1521}])");
        if (c.mib)
            Root::Set(cfg::CaptureKernelBuffer.section, cfg::CaptureKernelBuffer.key, c.mib);
        ASSERT_EQ(PktcapStart(), PKTCAP_OK) << Root::Log();
        ASSERT_EQ(g_PktCap->Tasks().size(), 2u);
        for (AgentPktcapTask* t : g_PktCap->Tasks())
            EXPECT_EQ(MappedBytes(t->Device()->WaitHandle()), c.bytes)
                << t->Device()->Interface().id;
        const std::string log = Root::Log();
        EXPECT_EQ(log.find("is outside 1 to 1024, 32 MiB used") != std::string::npos, c.warned)
            << log;
        EXPECT_EQ(PktcapStop(), 0);
    }
}
