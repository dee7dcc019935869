#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "tests/support/Prerequisite.h"
#include "utilif/IpAddress.h"
#include "utilif/IpEndPoint.h"
#include "utilif/MacAddress.h"
#include "utilif/NetIf.h"

using halden_orvane::IpAddress;
using halden_orvane::IpEndPoint;
using halden_orvane::MacAddress;
using halden_orvane::NetIf;

TEST(IpAddressTest, ParsesAndPrintsCanonicalText) {
    struct Case {
        const char* in;
        int family;
        const char* text;
    };
    const Case cases[] = {
        {"10.0.0.5", AF_INET, "10.0.0.5"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"255.255.255.255", AF_INET, "255.255.255.255"},
        {"::1", AF_INET6, "::1"},
        {"[::1]", AF_INET6, "::1"},
        {"FE80:0:0:0:0:0:0:1", AF_INET6, "fe80::1"},
        {"fe80::1%1", AF_INET6, "fe80::1"},
        {"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1"},
        // Neither family: garbage, partial quads, host names, out-of-range parts, spaces.
        {"", AF_UNSPEC, ""},
        {"abc", AF_UNSPEC, ""},
        {"10.0.0", AF_UNSPEC, ""},
        {"10.0.0.256", AF_UNSPEC, ""},
        {"localhost", AF_UNSPEC, ""},
        {" 10.0.0.1", AF_UNSPEC, ""},
        {"1::2::3", AF_UNSPEC, ""},
        {"fe80::1%", AF_UNSPEC, ""},
    };
    for (const Case& c : cases) {
        IpAddress a(c.in);
        EXPECT_EQ(a.Family(), c.family) << c.in;
        EXPECT_EQ(a.ToString(), c.text) << c.in;
        EXPECT_EQ(a.IsValid(), c.family != AF_UNSPEC) << c.in;
    }
    EXPECT_FALSE(IpAddress().IsValid());
    EXPECT_FALSE(IpAddress().Parse(nullptr));
}

TEST(IpAddressTest, OrdersNoFamilyThenV4ThenV6ByBytes) {
    std::vector<IpAddress> sorted = {
        IpAddress(),     IpAddress("9.0.0.1"), IpAddress("10.0.0.1"), IpAddress("10.0.0.2"),
        IpAddress("::"), IpAddress("::1"),     IpAddress("fe80::1")};
    for (size_t i = 0; i + 1 < sorted.size(); ++i)
        EXPECT_LT(sorted[i], sorted[i + 1]) << i;
    // The scope does not make two addresses distinct (set membership of local addresses).
    EXPECT_EQ(IpAddress("fe80::1%1"), IpAddress("fe80::1"));
    EXPECT_NE(IpAddress("10.0.0.1"), IpAddress("::ffff:10.0.0.1"));
    std::set<IpAddress> set = {IpAddress("10.0.0.2"), IpAddress("10.0.0.2"), IpAddress("::1")};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(IpAddress("127.1.2.3").IsLoopback());
    EXPECT_TRUE(IpAddress("::1").IsLoopback());
    EXPECT_FALSE(IpAddress("10.0.0.1").IsLoopback());
}

TEST(IpAddressTest, LocalAddressesHonourFamilyAndLoopbackChoice) {
    std::vector<IpAddress> all, v4, noLo;
    ASSERT_TRUE(NetIf::LocalAddresses(all, 0, true));
    ASSERT_TRUE(NetIf::LocalAddresses(v4, AF_INET, true));
    ASSERT_TRUE(NetIf::LocalAddresses(noLo, 0, false));
    if (std::find(all.begin(), all.end(), IpAddress("127.0.0.1")) == all.end())
        ORV_SKIP_MISSING() << "no loopback interface with 127.0.0.1 is up";
    for (const IpAddress& a : v4)
        EXPECT_TRUE(a.IsV4()) << a.ToString();
    for (const IpAddress& a : noLo)
        EXPECT_FALSE(a.IsLoopback()) << a.ToString();
    EXPECT_EQ(std::count(v4.begin(), v4.end(), IpAddress("127.0.0.1")), 1);
}

TEST(IpEndPointTest, AssignsHostWithOrWithoutItsOwnPort) {
    struct Case {
        const char* host;
        bool ok;
        const char* text;
        const char* hostText;
    };
    const Case cases[] = {
        {"10.0.0.1", true, "10.0.0.1:43777", "10.0.0.1"},
        {"10.0.0.1:8080", true, "10.0.0.1:8080", "10.0.0.1"},
        {"::1", true, "[::1]:43777", "[::1]"},
        {"[::1]", true, "[::1]:43777", "[::1]"},
        {"[::1]:8443", true, "[::1]:8443", "[::1]"},
        {"10.0.0.1:", false, "", ""},
        {"10.0.0.1:65536", false, "", ""},
        {"10.0.0.1:80x", false, "", ""},
        {"[::1]8443", false, "", ""},
        {"dc.example:443", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        IpEndPoint ep;
        EXPECT_EQ(ep.Assign(c.host, 43777), c.ok) << c.host;
        EXPECT_EQ(ep.ToString(), c.text) << c.host;
        EXPECT_EQ(ep.HostText(), c.hostText) << c.host;
    }
    EXPECT_FALSE(IpEndPoint(nullptr, 1).IsValid());
}

TEST(IpEndPointTest, SockaddrRoundTripAndOrder) {
    for (const char* text : {"192.168.7.9:1521", "[fe80::1:2]:1433"}) {
        IpEndPoint ep;
        ASSERT_TRUE(ep.Assign(text, 0));
        sockaddr_storage ss;
        socklen_t len = ep.ToSockaddr(ss);
        ASSERT_GT(len, 0u);
        EXPECT_EQ(IpEndPoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)), ep) << text;
    }
    sockaddr_storage ss;
    EXPECT_EQ(IpEndPoint().ToSockaddr(ss), 0u);
    EXPECT_LT(IpEndPoint("10.0.0.1", 80), IpEndPoint("10.0.0.1", 81));
    EXPECT_LT(IpEndPoint("10.0.0.1", 90), IpEndPoint("10.0.0.2", 80));
}

TEST(MacAddressTest, TextFormsAndParse) {
    const uint8_t raw[6] = {0x00, 0x1a, 0x2B, 0xff, 0x04, 0x5e};
    MacAddress m(raw);
    EXPECT_EQ(m.ToString(), "00:1a:2b:ff:04:5e");
    EXPECT_EQ(m.ToString('.'), "00.1a.2b.ff.04.5e");
    char buf[18];
    EXPECT_STREQ(m.ToString(buf, sizeof(buf)), "00:1a:2b:ff:04:5e");
    char small[6];
    EXPECT_STREQ(m.ToString(small, sizeof(small)), "00:1a");  // truncated, still terminated

    MacAddress p;
    EXPECT_TRUE(p.Parse("00-1A-2b-FF-04-5e"));
    EXPECT_EQ(p, m);
    for (const char* bad :
         {"", "00:1a:2b:ff:04", "00:1a:2b:ff:04:5g", "00:1a-2b:ff:04:5e", "00:1a:2b:ff:04:5e:"})
        EXPECT_FALSE(MacAddress().Parse(bad)) << bad;
    EXPECT_TRUE(MacAddress().IsZero());
    EXPECT_FALSE(m.IsZero());
}
