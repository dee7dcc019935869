#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/AgentConfig.h"
#include "pktcap/CaptureDevice.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap_ctl_env.h"
#include "tests/support/Prerequisite.h"

using pktcap_ctl::Root;

namespace {

class PktcapLiveTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        netnsOk_ = pktcap_ctl::EnterPrivateNetns(&why_) &&
                   system(
                       "ip link add orvd0 type veth peer name orvd1 && ip link set orvd0 up && "
                       "ip link set orvd1 up") == 0;
        if (why_.empty() && !netnsOk_)
            why_ = "cannot create a veth pair";
    }
    void SetUp() override {
        if (!netnsOk_)
            ORV_SKIP_MISSING() << why_;
        if (!pktcap_ctl::LoadPcap())
            ORV_SKIP_MISSING() << "libpcap not found";
        Root::Reset();
    }
    void TearDown() override { PktcapStop(); }

    static inline bool netnsOk_ = false;
    static inline std::string why_;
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

}  // namespace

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
