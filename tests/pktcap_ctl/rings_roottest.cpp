#include <gtest/gtest.h>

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
