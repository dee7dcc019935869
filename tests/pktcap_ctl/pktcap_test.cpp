#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include "AgentSettings.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap_ctl_env.h"
#include "tests/support/Prerequisite.h"
#include "utilif/ConfigStore.h"

using pktcap_ctl::Root;

namespace {

class PktcapControlTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!pktcap_ctl::LoadPcap())
            ORV_SKIP_MISSING() << "libpcap not found";
        Root::Reset();
    }
    void TearDown() override { PktcapStop(); }
};

}  // namespace

TEST_F(PktcapControlTest, EngineWithoutUsableAddressOrPortIsRefusedAndLogged) {
    struct Case {
        const char* host;
        const char* dataPort;
        const char* logged;
        const char* chan = nullptr;
    };
    const Case cases[] = {
        {nullptr, nullptr, "\tip: ,\n"},
        {"engine.example", nullptr, "\tip: ,\n"},
        {"10.0.0.20", "0", "\tdata port: 0,\n"},
        {"10.0.0.20", "70000", "\tdata port: 70000,\n"},
        // An unknown channel is not quietly plain TCP.
        {"10.0.0.20", nullptr, "unknown engine data channel CHAN=3", "3"},
        {"10.0.0.20", nullptr, "unknown engine data channel CHAN=0", "0"},
    };
    for (const Case& c : cases) {
        Root::Reset();
        if (c.host)
            Root::Set(cfg::EngineHost.section, cfg::EngineHost.key, c.host);
        if (c.dataPort)
            Root::Set(cfg::EngineDataPort.section, cfg::EngineDataPort.key, c.dataPort);
        if (c.chan)
            Root::Set(cfg::EngineChan.section, cfg::EngineChan.key, c.chan);
        EXPECT_EQ(PktcapStart(), PKTCAP_BAD_ENGINE) << c.host;
        EXPECT_EQ(g_MgrPcap, nullptr);
        EXPECT_FALSE(g_EngineNodeInfo.registered);
        EXPECT_EQ(PktcapStatus(), PKTCAP_STOPPED);
        const std::string log = Root::Log();
        EXPECT_NE(log.find("invalid upper engine node:\n{\n\tregistered: 0,\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(PktcapControlTest, StartsOnceReadsNodeRecordsAndRestartsClean) {
    pktcap_ctl::ConfigureStart("127.0.0.1:9", {"lo"});
    Root::Set(cfg::LocalId.section, cfg::LocalId.key, "12");
    Root::Set(cfg::LocalName.section, cfg::LocalName.key, "db01");
    Root::Set(cfg::EngineSsid.section, cfg::EngineSsid.key, "E55");
    Root::Set(cfg::EngineChan.section, cfg::EngineChan.key, "2");
    // Every endpoint excepted: capture runs with statistics and upload only.
    Root::Set(cfg::ServicesIpException.section, cfg::ServicesIpException.key, "10.0.0.7");
    Root::WriteEndpoints(R"([{"ip":"10.0.0.7","port":1521}])");

    ASSERT_EQ(PktcapStart(), PKTCAP_OK);
    EXPECT_EQ(PktcapStart(), PKTCAP_ALREADY_STARTED);
    EXPECT_EQ(PktcapStatus(), PKTCAP_RUNNING);
    ASSERT_NE(g_PktCap, nullptr);
    EXPECT_TRUE(g_PktCap->Tasks().empty());
    EXPECT_NE(g_DaemonTask, nullptr);
    EXPECT_NE(g_PktupdTask, nullptr);
    // Every capture task is fatal: one that ends on its own counts the capture as stopped.
    halden_orvane::TASK_STATUS st;
    g_MgrPcap->GetStatus(st);
    EXPECT_EQ(st.total, 2u);
    EXPECT_EQ(st.fatal, st.total);

    EXPECT_EQ(g_LocalNodeInfo.id, 12u);
    EXPECT_EQ(g_LocalNodeInfo.name, "db01");
    EXPECT_EQ(g_LocalNodeInfo.role, halden_orvane::NODE_ROLE_AGENT);
    EXPECT_EQ(g_LocalNodeInfo.ssid, AgentGetSsid());
    EXPECT_TRUE(g_EngineNodeInfo.registered);
    EXPECT_EQ(g_EngineNodeInfo.ip.ToString(), "127.0.0.1");
    EXPECT_EQ(g_EngineNodeInfo.id, static_cast<unsigned>(-1));
    EXPECT_EQ(g_EngineNodeInfo.port, 43777u);
    EXPECT_EQ(g_EngineNodeInfo.dataPort, 9u);
    EXPECT_EQ(g_EngineNodeInfo.role, halden_orvane::NODE_ROLE_ENGINE);
    EXPECT_EQ(g_EngineNodeInfo.ssid, "E55");
    EXPECT_EQ(g_EngineNodeInfo.dataChan, 2);

    const std::string log = Root::Log();
    for (const char* line :
         {"upper engine node:\n{\n\tregistered: 1,\n\tip: 127.0.0.1,\n\tport: 43777,\n\trole: "
          "engine,\n\tssid: E55,\n\tdata port: 9,\n\tdata chan: tls\n}",
          "starting capture modules...", "Finding Interfaces for Monitoring...",
          "None database or midware server(s) selected to be monitered, needn't starting capture "
          "task",
          "packet capture modules is still running or not cleaned up, you must call PktcapStop "
          "first before restarting it",
          "starting capture modules completed"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
    const long long started = std::stoll(AgentCfgGet(cfg::RuntimeStartTime));
    EXPECT_LE(std::abs(started - static_cast<long long>(time(nullptr))), 5);

    EXPECT_EQ(PktcapStop(), 0);
    EXPECT_EQ(g_MgrPcap, nullptr);
    EXPECT_EQ(g_PktCap, nullptr);
    EXPECT_EQ(g_DaemonTask, nullptr);
    EXPECT_EQ(g_PktupdTask, nullptr);
    EXPECT_EQ(PktcapStatus(), PKTCAP_STOPPED);
    EXPECT_EQ(PktcapStop(), 0);  // stopping a stopped capture is harmless

    // A changed configuration is read anew by the next start.
    Root::Set(cfg::EngineDataPort.section, cfg::EngineDataPort.key, "10");
    EXPECT_EQ(PktcapReload(), PKTCAP_OK);
    EXPECT_EQ(g_EngineNodeInfo.dataPort, 10u);
    EXPECT_EQ(PktcapStatus(), PKTCAP_RUNNING);
}

// Endpoints to monitor on an interface that does not exist: named in an error, and the
// capture that captures nothing does not count as running.
TEST_F(PktcapControlTest, UnknownMonitoredInterfaceIsNamedAndCaptureIsNotRunning) {
    pktcap_ctl::ConfigureStart("127.0.0.1:9", {"no-such-if0"});
    Root::WriteEndpoints(R"([{"ip":"10.0.0.7","port":1521}])");
    EXPECT_EQ(PktcapStart(), PKTCAP_FAILED);
    EXPECT_EQ(PktcapStatus(), PKTCAP_STOPPED);
    EXPECT_TRUE(g_PktCap->Tasks().empty());
    EXPECT_TRUE(g_PktCap->MonitoredInterfaces().empty());
    const std::string log = Root::Log();
    EXPECT_NE(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_NE(log.find("interface no-such-if0 to monitor (MONIT_IF/IF0_KEY) not found"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("None interface be set to monitor"), std::string::npos);
    PktcapStop();

    // Nothing selected to monitor: capture runs idle, as before.
    Root::WriteEndpoints("[]");
    EXPECT_EQ(PktcapStart(), PKTCAP_OK);
    EXPECT_EQ(PktcapStatus(), PKTCAP_RUNNING);
}

TEST_F(PktcapControlTest, FileSourceIsOneOfflineDeviceThatStaysUntilStopped) {
    pktcap_ctl::ConfigureStart("127.0.0.1:9", {});
    Root::WriteEndpoints(R"([{"ip":"10.0.0.5","port":1521}])");
    const std::string file = Root::Dir() + "/one.pcap";
    {
        pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
        pcap_dumper_t* d = pcap_dump_open(dead, file.c_str());
        ASSERT_NE(d, nullptr);
        pcap_dump_close(d);  // header only: the replay ends at once
        pcap_close(dead);
    }
    g_CaptureSource = CAPTURE_SOURCE_FILE;
    snprintf(g_CaptureSourceName, sizeof g_CaptureSourceName, "%s", file.c_str());
    ASSERT_EQ(PktcapStart(), PKTCAP_OK) << Root::Log();
    ASSERT_EQ(g_PktCap->Tasks().size(), 1u);
    EXPECT_FALSE(g_PktCap->Tasks()[0]->IsLive());
    // However long the replay took, the group keeps running until it is stopped.
    usleep(200000);
    EXPECT_EQ(PktcapStatus(), PKTCAP_RUNNING);
    EXPECT_EQ(PktcapStop(), 0);

    // A source that cannot be opened fails the start and leaves it for PktcapStop.
    snprintf(g_CaptureSourceName, sizeof g_CaptureSourceName, "%s/missing.pcap",
             Root::Dir().c_str());
    EXPECT_EQ(PktcapStart(), PKTCAP_FAILED);
    EXPECT_NE(Root::Log().find("packet capture module initialization failed"), std::string::npos);
    EXPECT_EQ(PktcapStart(), PKTCAP_ALREADY_STARTED);
    EXPECT_EQ(PktcapStop(), 0);
    EXPECT_EQ(g_MgrPcap, nullptr);
}
