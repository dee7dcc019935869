#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "tests/support/Prerequisite.h"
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
        ORV_SKIP_MISSING() << "loopback interface lo is not up";
    EXPECT_TRUE(lo->loopback);
    EXPECT_TRUE(lo->mac.IsZero());
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), IpAddress("127.0.0.1")),
              lo->addresses.end());
}

TEST(NetIfTest, HardwareAddressesAreTheSystemsAndLoopbackIsFlagged) {
    NetIfList all;
    ASSERT_TRUE(NetIf::Get(all, true));
    int compared = 0;
    for (const NetIf& n : all) {
        // The kernel's own text of the address; empty for interfaces without one.
        std::ifstream in("/sys/class/net/" + n.name + "/address");
        std::string sys;
        std::getline(in, sys);
        std::string ours;
        for (size_t i = 0; i < n.hwAddress.size(); ++i) {
            char b[4];
            std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", n.hwAddress[i]);
            ours += b;
        }
        if (!sys.empty()) {
            EXPECT_EQ(ours, sys) << n.name;
            ++compared;
        }
        if (n.hwAddress.size() == 6)
            EXPECT_TRUE(std::equal(n.hwAddress.begin(), n.hwAddress.end(), n.mac.Bytes()))
                << n.name;
        else
            EXPECT_TRUE(n.mac.IsZero()) << n.name;
        // The kernel's interface flags, in hex: the up and loopback bits.
        std::ifstream flagsIn("/sys/class/net/" + n.name + "/flags");
        unsigned long flags = 0;
        if (flagsIn >> std::hex >> flags) {
            EXPECT_EQ(n.loopback, (flags & IFF_LOOPBACK) != 0) << n.name;
            EXPECT_EQ(n.up, (flags & IFF_UP) != 0) << n.name;
        }
    }
    if (compared == 0)
        ORV_SKIP_MISSING() << "no /sys/class/net to compare with";
    const NetIf* lo = Find(all, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_TRUE(lo->loopback);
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
        ORV_SKIP_MISSING() << "libpcap not found";
    ASSERT_TRUE(PcapIf::GetAll(devs, &error)) << error;
    const PcapIf* lo = devs.FindById("lo");
    if (!lo)
        ORV_SKIP_MISSING() << "no pcap device lo";
    EXPECT_TRUE(lo->IsLoopback());
    EXPECT_EQ(devs.FindById("LO"), nullptr);
    EXPECT_EQ(devs.FindById(nullptr), nullptr);
    EXPECT_EQ(devs.FindById("no-such-device0"), nullptr);
}
