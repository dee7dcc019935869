#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>

#include "common/AgentConfig.h"
#include "pktcap/PktFilterBuilder.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap_ctl_env.h"
#include "tests/support/Prerequisite.h"
#include "utilif/NetIf.h"

using halden_orvane::IpAddress;
using halden_orvane::IpEndPoint;
using pktcap_ctl::Root;

namespace {

MONIT_ADDRESS Ep(const char* ip, int port) {
    MONIT_ADDRESS m;
    m.ip.Parse(ip);
    m.ports.insert(port);
    return m;
}

// An Ethernet/IPv4/TCP frame from src:sport to dst:dport.
std::vector<u_char> TcpFrame(const char* src, int sport, const char* dst, int dport) {
    std::vector<u_char> f(14 + 20 + 20, 0);
    f[12] = 0x08;  // IPv4
    u_char* ip = f.data() + 14;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = IPPROTO_TCP;
    inet_pton(AF_INET, src, ip + 12);
    inet_pton(AF_INET, dst, ip + 16);
    u_char* tcp = ip + 20;
    tcp[0] = static_cast<u_char>(sport >> 8), tcp[1] = static_cast<u_char>(sport);
    tcp[2] = static_cast<u_char>(dport >> 8), tcp[3] = static_cast<u_char>(dport);
    tcp[12] = 0x50;
    return f;
}

// Whether the compiled filter passes the frame.
bool Passes(const std::string& filter, const std::vector<u_char>& frame) {
    pcap_t* p = pcap_open_dead(DLT_EN10MB, 65535);
    bpf_program prog{};
    EXPECT_EQ(pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << filter;
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
    const bool pass = pcap_offline_filter(&prog, &h, frame.data()) != 0;
    pcap_freecode(&prog);
    pcap_close(p);
    return pass;
}

struct FilterCase {
    const char* name;
    const char* exceptions;
    std::vector<MONIT_ADDRESS> endpoints;
    std::vector<const char*> local;
    bool ipv6;
    const char* engine;  // address:data port of the upload peer
    bool result;
    const char* text;
};

const FilterCase kCases[] = {
    {"worked example",
     "10.0.0.9",
     {Ep("10.0.0.5", 1521), Ep("10.0.0.6", 0)},
     {"10.0.0.5"},
     true,
     "",  // no engine known: nothing to keep out
     true,
     "tcp and (not host 10.0.0.9) and (((net 127 or net 169.254 or host ::1 or net fe80::/64) "
     "and (port 1521)) or (host 10.0.0.5 and (port 1521)) or host 10.0.0.6)"},
    {"worked example with an engine: its upload kept out",
     "10.0.0.9",
     {Ep("10.0.0.5", 1521), Ep("10.0.0.6", 0)},
     {"10.0.0.5"},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and (not host 10.0.0.9) and (((net 127 or net 169.254 or host ::1 or net fe80::/64) "
     "and (port 1521)) or (host 10.0.0.5 and (port 1521)) or host 10.0.0.6) and not (host "
     "10.0.0.20 and port 43779)"},
    {"two ports of one address",
     "",
     {Ep("10.0.0.7", 1521), Ep("10.0.0.7", 1433)},
     {},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and ((host 10.0.0.7 and (port 1433 or port 1521)))"},
    {"port 0 wins over listed ports",
     "",
     {Ep("10.0.0.7", 1521), Ep("10.0.0.7", 0)},
     {},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and (host 10.0.0.7)"},
    {"excepted endpoint left out, blank pieces skipped",
     " 10.0.0.8 , ,10.0.0.7,",
     {Ep("10.0.0.7", 1521), Ep("10.0.0.6", 3306)},
     {},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and (not host 10.0.0.7 and not host 10.0.0.8) and ((host 10.0.0.6 and (port 3306)))"},
    {"only endpoint excepted",
     "10.0.0.7",
     {Ep("10.0.0.7", 1521)},
     {},
     true,
     "10.0.0.20:43779",
     false,
     "tcp and (not host 10.0.0.7)"},
    {"no IPv6: v6 endpoints and exceptions dropped, IPv4 loopback term",
     "fe80::9,10.0.0.9",
     {Ep("2001:db8::5", 1521), Ep("10.0.0.5", 1521)},
     {"10.0.0.5"},
     false,
     "",
     true,
     "tcp and (not host 10.0.0.9) and (((net 127 or net 169.254) and (port 1521)) or (host "
     "10.0.0.5 and (port 1521)))"},
    {"IPv6 endpoint and exception",
     "2001:db8::9",
     {Ep("2001:db8::5", 5432)},
     {},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and (not host 2001:db8::9) and ((host 2001:db8::5 and (port 5432)))"},
    {"unparsable address dropped",
     "not-an-address",
     {Ep("db.example", 1521), Ep("10.0.0.6", 0)},
     {},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and (host 10.0.0.6)"},
    {"nothing left", "", {Ep("db.example", 1521)}, {}, true, "10.0.0.20:43779", false, "tcp"},
    // The upload to the engine must not be captured.
    {"engine monitored on every port",
     "",
     {Ep("10.0.0.20", 0)},
     {},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and (host 10.0.0.20) and not (host 10.0.0.20 and port 43779)"},
    {"engine monitored on its data port",
     "",
     {Ep("10.0.0.20", 43779)},
     {},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and ((host 10.0.0.20 and (port 43779))) and not (host 10.0.0.20 and port 43779)"},
    // The upload's source port is whatever the system picks, and may be 1521.
    {"engine monitored on another port",
     "",
     {Ep("10.0.0.20", 1521)},
     {},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and ((host 10.0.0.20 and (port 1521))) and not (host 10.0.0.20 and port 43779)"},
    {"own address on every port takes the upload's source side",
     "",
     {Ep("10.0.0.5", 0)},
     {"10.0.0.5"},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and ((net 127 or net 169.254 or host ::1 or net fe80::/64) or host 10.0.0.5) and not "
     "(host 10.0.0.20 and port 43779)"},
    {"engine on loopback caught by the loopback term",
     "",
     {Ep("127.0.0.1", 0)},
     {"127.0.0.1"},
     true,
     "127.0.0.2:43779",
     true,
     "tcp and ((net 127 or net 169.254 or host ::1 or net fe80::/64) or host 127.0.0.1) and not "
     "(host 127.0.0.2 and port 43779)"},
    // The upload's source port is whatever the system picks: an own address monitored on
    // one port may meet it.
    {"own address on one port may meet the upload's source port",
     "",
     {Ep("10.0.0.5", 50000)},
     {"10.0.0.5"},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and (((net 127 or net 169.254 or host ::1 or net fe80::/64) and (port 50000)) or (host "
     "10.0.0.5 and (port 50000))) and not (host 10.0.0.20 and port 43779)"},
    {"excepted engine needs no exclusion",
     "10.0.0.20",
     {Ep("10.0.0.5", 0)},
     {"10.0.0.5"},
     true,
     "10.0.0.20:43779",
     true,
     "tcp and (not host 10.0.0.20) and ((net 127 or net 169.254 or host ::1 or net fe80::/64) or "
     "host 10.0.0.5)"},
};

PKT_FILTER_SOURCE SourceOf(const FilterCase& c) {
    PKT_FILTER_SOURCE s;
    s.ipException = c.exceptions;
    s.endpoints = c.endpoints;
    for (const char* a : c.local)
        s.localAddrs.emplace_back(a);
    s.ipv6 = c.ipv6;
    s.engine.Assign(c.engine, 0);
    return s;
}

}  // namespace

TEST(PktFilterTest, BuildsTheExactTextAndLibpcapCompilesIt) {
    for (const FilterCase& c : kCases) {
        std::string text = "stale";
        EXPECT_EQ(PktFilterBuilder::Build(SourceOf(c), text), c.result) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        std::string err;
        EXPECT_TRUE(pktcap_ctl::CompilesWithLibpcap(text, &err)) << c.name << ": " << err;
    }
}

TEST(PktFilterTest, FiltersSelectTheMonitoredTrafficAndNeverTheUpload) {
    struct Frame {
        const char* src;
        int sport;
        const char* dst;
        int dport;
        bool pass;
    };
    struct Check {
        size_t caseIndex;
        std::vector<Frame> frames;
    };
    const Check checks[] = {
        {0,
         {{"10.0.0.1", 40000, "10.0.0.5", 1521, true},
          {"10.0.0.5", 1521, "10.0.0.1", 40000, true},
          {"10.0.0.1", 40000, "10.0.0.5", 1522, false},
          {"127.0.0.1", 40000, "127.0.0.1", 1521, true},
          {"10.0.0.1", 40000, "10.0.0.6", 9, true},
          {"10.0.0.9", 40000, "10.0.0.6", 9, false}}},
        {10,
         {{"10.0.0.5", 50000, "10.0.0.20", 43779, false},
          {"10.0.0.5", 50000, "10.0.0.20", 1521, true}}},
        {13,
         {{"10.0.0.5", 50000, "10.0.0.20", 43779, false},
          {"10.0.0.5", 1521, "10.0.0.30", 50000, true}}},
        {14,
         {{"127.0.0.1", 50000, "127.0.0.2", 43779, false},
          {"127.0.0.1", 50000, "127.0.0.1", 5432, true}}},
        {15,
         {{"10.0.0.5", 50000, "10.0.0.20", 43779, false},
          {"10.0.0.20", 43779, "10.0.0.5", 50000, false},
          {"10.0.0.7", 40000, "10.0.0.5", 50000, true}}},
    };
    for (const Check& ch : checks) {
        const FilterCase& c = kCases[ch.caseIndex];
        std::string text;
        ASSERT_TRUE(PktFilterBuilder::Build(SourceOf(c), text)) << c.name;
        for (const Frame& f : ch.frames)
            EXPECT_EQ(Passes(text, TcpFrame(f.src, f.sport, f.dst, f.dport)), f.pass)
                << c.name << ": " << f.src << ":" << f.sport << " -> " << f.dst << ":" << f.dport;
    }
}

TEST(PktFilterTest, ReadsEndpointDocuments) {
    Root::Reset();
    const std::string path = Root::Dir() + "/etc/monit_endpoint.json";
    Root::WriteEndpoints(
        R"([{"ip":"10.0.0.5","port":1521},{"ip":"10.0.0.6"},"junk",{"ip":"10.0.0.7","port":70000},)"
        R"({"ip":"10.0.0.8","port":-1},{"ip":"bad","port":5}])");
    std::vector<MONIT_ADDRESS> eps;
    ASSERT_TRUE(PktFilterBuilder::ReadMonitEndpoints(path, eps));
    ASSERT_EQ(eps.size(), 3u);
    EXPECT_EQ(eps[0].ip, IpAddress("10.0.0.5"));
    EXPECT_EQ(eps[0].ports, std::set<int>{1521});
    EXPECT_EQ(eps[1].ports, std::set<int>{0});  // no port: every port
    EXPECT_FALSE(eps[2].ip.IsValid());
    EXPECT_NE(Root::Log().find("invalid port 70000"), std::string::npos);

    for (const char* doc : {"", "{\"ip\":\"10.0.0.5\"}", "[{"}) {
        Root::WriteEndpoints(doc);
        EXPECT_FALSE(PktFilterBuilder::ReadMonitEndpoints(path, eps)) << doc;
        EXPECT_TRUE(eps.empty());
    }
    EXPECT_FALSE(PktFilterBuilder::ReadMonitEndpoints(Root::Dir() + "/etc/none.json", eps));
}

// A port that is there but is no port number is refused with the endpoint, never read
// as 0 (which would take every port of the host); only an absent port means every port.
TEST(PktFilterTest, MalformedPortsLeaveTheEndpointOut) {
    Root::Reset();
    const std::string path = Root::Dir() + "/etc/monit_endpoint.json";
    const char* bad[] = {
        R"("15x21")", R"("abc")", R"("")",      "1.5",        "true",
        "null",       "[1521]",   R"({"p":1})", "4294967297", R"("99999999999999999999")"};
    std::string doc = R"([{"ip":"10.0.0.5","port":"1521"})";
    for (const char* port : bad)
        doc += std::string(R"(,{"ip":"10.0.1.1","port":)") + port + "}";
    Root::WriteEndpoints(doc + "]");
    std::vector<MONIT_ADDRESS> eps;
    ASSERT_TRUE(PktFilterBuilder::ReadMonitEndpoints(path, eps));
    ASSERT_EQ(eps.size(), 1u) << Root::Log();
    EXPECT_EQ(eps[0].ip, IpAddress("10.0.0.5"));
    EXPECT_EQ(eps[0].ports, std::set<int>{1521}) << "a port written as decimal text is a port";
    for (const char* port : bad)
        EXPECT_NE(Root::Log().find(std::string("monitored endpoint 10.0.1.1 has an invalid port ") +
                                   port + ", ignored"),
                  std::string::npos)
            << port << "\n"
            << Root::Log();
}

TEST(PktFilterTest, MakesTheFilterFromConfigurationAndThisHost) {
    if (!pktcap_ctl::LoadPcap())
        ORV_SKIP_MISSING() << "libpcap not found";
    std::vector<IpAddress> local;
    halden_orvane::NetIf::LocalAddresses(local, AF_INET, true);
    if (std::find(local.begin(), local.end(), IpAddress("127.0.0.1")) == local.end())
        ORV_SKIP_MISSING() << "127.0.0.1 is not an address of this host";
    Root::Reset();
    EXPECT_TRUE(PktFilterBuilder::Ipv6Supported());
    Root::Set(cfg::ServicesIpException.section, cfg::ServicesIpException.key, "10.9.9.9");
    Root::WriteEndpoints(R"([{"ip":"127.0.0.1","port":5432},{"ip":"10.1.2.3","port":0}])");
    g_EngineNodeInfo = halden_orvane::MGMT_NODE_INFO();
    g_EngineNodeInfo.ip = IpAddress("10.1.2.4");
    g_EngineNodeInfo.dataPort = 43779;
    AgentPktcap cap;
    std::string text;
    ASSERT_TRUE(cap.MakePktFilter(text));
    EXPECT_EQ(text,
              "tcp and (not host 10.9.9.9) and (((net 127 or net 169.254 or host ::1 or net "
              "fe80::/64) and (port 5432)) or host 10.1.2.3 or (host 127.0.0.1 and (port 5432))) "
              "and not (host 10.1.2.4 and port 43779)");

    Root::WriteEndpoints("[]");
    EXPECT_FALSE(cap.MakePktFilter(text));
    EXPECT_EQ(text, "tcp and (not host 10.9.9.9)");
}
