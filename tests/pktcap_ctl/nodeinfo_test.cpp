#include <gtest/gtest.h>

#include "model/NodeInfo.h"

using namespace halden_orvane;

TEST(NodeInfoTest, RoleAndChannelNames) {
    const std::pair<int, const char*> roles[] = {
        {0, "uspec"},       {1, "agent"},   {2, "engine"},  {3, "data center"},
        {4, "mgmt center"}, {5, "unknown"}, {-1, "unknown"}};
    for (const auto& [role, name] : roles)
        EXPECT_STREQ(ToString(static_cast<NODE_ROLE>(role)), name) << role;
    const std::pair<int, const char*> chans[] = {
        {1, "tcp"}, {2, "tls"}, {0, "unknown"}, {3, "unknown"}};
    for (const auto& [chan, name] : chans)
        EXPECT_STREQ(ToStringChan(chan), name) << chan;
}

TEST(NodeInfoTest, TextFormsAreVerbatim) {
    NODE_INFO n;
    n.id = static_cast<unsigned>(-1);
    n.uuid = "u-1";
    n.name = "db host";
    n.ip = IpAddress("10.0.0.5");
    n.port = 43777;
    n.role = NODE_ROLE_AGENT;
    n.ssid = "abc";
    EXPECT_EQ(ToString(n),
              "{\n\tid: 4294967295,\n\tuuid: u-1,\n\tname: db host,\n\tip: 10.0.0.5,\n\tport: "
              "43777,\n\trole: agent,\n\tssid: abc\n}");

    MGMT_NODE_INFO e;
    e.registered = false;
    e.port = 43777;
    e.role = NODE_ROLE_ENGINE;
    e.dataPort = 43779;
    e.dataChan = 2;
    // An engine without an address prints an empty ip.
    EXPECT_EQ(ToString(e),
              "{\n\tregistered: 0,\n\tip: ,\n\tport: 43777,\n\trole: engine,\n\tssid: ,\n\tdata "
              "port: 43779,\n\tdata chan: tls\n}");
    e.registered = true;
    e.ip = IpAddress("::1");
    e.role = static_cast<NODE_ROLE>(5);
    e.dataChan = 7;
    EXPECT_EQ(
        ToString(e),
        "{\n\tregistered: 1,\n\tip: ::1,\n\tport: 43777,\n\trole: unknown,\n\tssid: ,\n\tdata "
        "port: 43779,\n\tdata chan: unknown\n}");
}

TEST(NodeInfoTest, FindersReturnTheFirstExactMatch) {
    NodeCollection nodes;
    auto add = [&](unsigned id, const char* uuid, const char* ip, const char* ssid) {
        NODE_INFO n;
        n.id = id;
        n.uuid = uuid;
        n.ip = IpAddress(ip);
        n.ssid = ssid;
        nodes.push_back(n);
    };
    add(7, "a", "10.0.0.1", "S1");
    add(7, "b", "10.0.0.2", "S2");
    add(8, "c", "10.0.0.1", "s1");
    EXPECT_EQ(nodes.FindById(7), &nodes[0]);
    EXPECT_EQ(nodes.FindById(8), &nodes[2]);
    EXPECT_EQ(nodes.FindById(9), nullptr);
    EXPECT_EQ(nodes.FindByIp(IpAddress("10.0.0.1")), &nodes[0]);
    EXPECT_EQ(nodes.FindByIp(IpAddress("10.0.0.3")), nullptr);
    EXPECT_EQ(nodes.FindBySsid("s1"), &nodes[2]);  // case matters
    EXPECT_EQ(nodes.FindBySsid(std::string("S2")), &nodes[1]);
    EXPECT_EQ(nodes.FindBySsid(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(nodes.FindByUuid("b"), &nodes[1]);
    EXPECT_EQ(nodes.FindByUuid(std::string("B")), nullptr);
}
