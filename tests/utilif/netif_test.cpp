#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>

#include "utilif/NetIf.h"
#include "utilif/PcapIf.h"
#include "utilif/dpcap.h"

using namespace halden_orvane;

namespace {

const NetIf* Find(const NetIfList& l, const std::string& id) {
    auto it = std::find_if(l.begin(), l.end(), [&](const NetIf& n) { return n.id == id; });
    return it == l.end() ? nullptr : &*it;
}

}  // namespace

TEST(NetIfTest, ListsUpInterfacesInIndexOrderWithTheirAddresses) {
    NetIfList up, all;
    ASSERT_TRUE(NetIf::Get(up, false));
    ASSERT_TRUE(NetIf::Get(all, true));
    EXPECT_GE(all.size(), up.size());
    for (const NetIf& n : up) {
        EXPECT_TRUE(n.up) << n.id;
        EXPECT_EQ(n.index, if_nametoindex(n.id.c_str())) << n.id;
        EXPECT_NE(Find(all, n.id), nullptr) << n.id;
    }
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const NetIf& a, const NetIf& b) { return a.index < b.index; }));
    const NetIf* lo = Find(up, "lo");
    if (!lo)
        GTEST_SKIP() << "loopback interface lo is not up";
    EXPECT_TRUE(lo->loopback);
    EXPECT_TRUE(lo->mac.IsZero());
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), IpAddress("127.0.0.1")),
              lo->addresses.end());
}

TEST(PcapIfTest, NeedsTheLibraryThenListsDevices) {
    PcapIfCollection devs;
    std::string error;
    if (!dpcap_loaded()) {
        EXPECT_FALSE(PcapIf::GetAll(devs, &error));
        EXPECT_FALSE(error.empty());
    }
    bool loaded = dpcap_loaded();
    for (const char* lib : {"libpcap.so.1", "libpcap.so.0.8", "libpcap.so"})
        loaded = loaded || dpcap_init(lib);
    if (!loaded)
        GTEST_SKIP() << "libpcap not found";
    ASSERT_TRUE(PcapIf::GetAll(devs, &error)) << error;
    const PcapIf* lo = devs.FindById("lo");
    if (!lo)
        GTEST_SKIP() << "no pcap device lo";
    EXPECT_TRUE(lo->IsLoopback());
    EXPECT_EQ(devs.FindById("LO"), nullptr);
    EXPECT_EQ(devs.FindById(nullptr), nullptr);
    EXPECT_EQ(devs.FindById("no-such-device0"), nullptr);
}
