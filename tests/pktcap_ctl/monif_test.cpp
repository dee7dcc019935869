#include <gtest/gtest.h>

#include "pktcap_ctl_env.h"
#include "platform/MonIf.h"
#include "platform/PcapDiscovery.h"
#include "tests/support/Prerequisite.h"

using namespace halden_orvane;

namespace {

NetIf Sys(const char* id, bool loopback, std::vector<const char*> addrs, const char* mac) {
    NetIf n;
    n.id = n.name = id;
    n.up = true;
    n.loopback = loopback;
    for (const char* a : addrs)
        n.addresses.emplace_back(a);
    if (mac)
        n.mac.Parse(mac);
    return n;
}

PcapIf Dev(const char* id) {
    PcapIf p;
    p.id = id;
    return p;
}

}  // namespace

TEST(MonIfTest, JoinsSystemInterfacesWithPcapDevices) {
    NetIfList sys = {
        Sys("eth0", false, {"10.0.0.9", "::2", "10.0.0.5", "fe80::1", "10.0.0.5"},
            "00:1a:2b:3c:4d:5e"),
        Sys("nopcap0", false, {"10.9.0.1"}, "00:00:00:00:00:01"),
        Sys("lo", true, {"127.0.0.1"}, nullptr),
        Sys("lo2", false, {}, nullptr),
    };
    PcapIfCollection devs;
    devs.push_back(Dev("lo2"));
    devs.push_back(Dev("lo"));
    devs.push_back(Dev("eth0"));
    devs.push_back(Dev("any"));

    MonIfCollection all;
    all.push_back(MonIf());  // replaced, not appended to
    MonIf::Join(sys, devs, "lo", all);
    ASSERT_EQ(all.size(), 3u);  // system order; no pcap device, no record

    EXPECT_EQ(all[0].type, 1);
    EXPECT_EQ(all[0].attrs.at("ipv4"), "10.0.0.5,10.0.0.9");
    EXPECT_EQ(all[0].attrs.at("IPV6"), "::2,fe80::1");
    EXPECT_EQ(all[0].ToString(),
              "eth0 = { Id: eth0, IPv4: 10.0.0.5,10.0.0.9, IPv6: ::2,fe80::1, MAC: "
              "00:1a:2b:3c:4d:5e }");

    // The pcap loopback device: type 0, 127.0.0.1 and ::1, no MAC.
    EXPECT_EQ(all[1].type, 0);
    EXPECT_EQ(all[1].ToString(), "lo = { Id: lo, IPv4: 127.0.0.1, IPv6: ::1 }");

    // An ordinary interface without addresses keeps only its MAC.
    EXPECT_EQ(all[2].ToString(), "lo2 = { Id: lo2, MAC: 00:00:00:00:00:00 }");

    EXPECT_EQ(all.FindById("lo"), &all[1]);
    EXPECT_EQ(all.FindById("LO"), nullptr);
    EXPECT_EQ(all.FindById(nullptr), nullptr);
    EXPECT_EQ(all.ToString(), "3 interface(s):\n{\n\t" + all[0].ToString() + "\n\t" +
                                  all[1].ToString() + "\n\t" + all[2].ToString() + "\n}");
    EXPECT_EQ(MonIfCollection().ToString(), "0 interface(s):\n{\n}");
}

TEST(MonIfTest, SystemLoopbackIsTypeZeroEvenWhenNotThePcapLoopback) {
    NetIfList sys = {Sys("lo", true, {"127.0.0.1"}, nullptr)};
    PcapIfCollection devs;
    devs.push_back(Dev("lo"));
    MonIfCollection all;
    MonIf::Join(sys, devs, "", all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ToString(), "lo = { Id: lo, IPv4: 127.0.0.1 }");
}

TEST(MonIfTest, GetAllListsThisHostsLoopback) {
    if (!pktcap_ctl::LoadPcap())
        ORV_SKIP_MISSING() << "libpcap not found";
    const std::string lo = npcap_loopback();
    if (lo.empty())
        ORV_SKIP_MISSING() << "no loopback interface";
    MonIfCollection all;
    ASSERT_GT(MonIf::GetAll(all), 0u);
    const MonIf* m = all.FindById(lo.c_str());
    ASSERT_NE(m, nullptr) << all.ToString();
    EXPECT_EQ(m->type, 0);
    EXPECT_EQ(m->attrs.count("MAC"), 0u);
    EXPECT_NE(m->attrs.at("IPv4").find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(m->attrs.at("IPv6"), "::1");
}
