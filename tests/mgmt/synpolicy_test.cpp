// Policy synchronizer without a data center: set-up, item handlers, refused values,
// the older endpoint format and command dispatch.
#include "mgmt/synpolicy.h"

#include "mgmt_env.h"
#include "utilif/JDocument.h"

namespace {

class SynPolicyTest : public MgmtTest {
  protected:
    void SetUp() override {
        MgmtTest::SetUp();
        Register();
        ASSERT_TRUE(syn_.Init());
    }
    // Parses text and hands it to handler.
    template <class H>
    void Apply(H handler, const char* text) {
        halden_orvane::JDocument doc;
        ASSERT_TRUE(doc.Parse(text)) << text;
        (syn_.*handler)(doc);
    }
    bool LogHas(const std::string& line) {
        return fakecap::LogText().find(line) != std::string::npos;
    }

    SynPolicy syn_{"AgentSynPolicy", 0, true, nullptr};
};

}  // namespace

TEST_F(SynPolicyTest, InitBuildsBothUrlsOnlyWithADataCenter) {
    EXPECT_EQ(syn_.AgentUrl(), "https://127.0.0.254:43777/agent.cgi");
    EXPECT_EQ(syn_.ConfigUrl(), "https://127.0.0.254:43777/config.cgi");
    Set("UPPER_NODE", "HOST", "");
    SynPolicy other("AgentSynPolicy", 0, true, nullptr);
    EXPECT_FALSE(other.Init());
    EXPECT_TRUE(LogHas("reportStat get centIp fail."));
}

TEST_F(SynPolicyTest, BoundEngineIsTheDataCenterWhenItIsItsOwn) {
    Set("UPPER_NODE", "SSID", "dc-ssid");
    struct Case {
        const char* name;
        const char* item;
        const char* host;
    };
    const Case cases[] = {
        {"an engine of its own", R"({"nod_ip":"10.1.1.5","nod_ssid":"eng-1"})", "10.1.1.5"},
        {"the data center's ssid", R"({"nod_ip":"10.1.1.5","nod_ssid":"dc-ssid"})", "127.0.0.254"},
        {"is_builtin", R"({"nod_ip":"10.1.1.5","nod_ssid":"eng-1","is_builtin":true})",
         "127.0.0.254"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(&SynPolicy::GetBindEnging, c.item);
        EXPECT_EQ(Get("ENGINE_NODE", "HOST"), c.host);
    }
    // Neither side has an identifier: that says nothing about whose engine it is.
    Set("UPPER_NODE", "SSID", "");
    Apply(&SynPolicy::GetBindEnging, R"({"nod_ip":"10.1.1.6"})");
    EXPECT_EQ(Get("ENGINE_NODE", "HOST"), "10.1.1.6");
    Apply(&SynPolicy::GetBindEnging, R"({"nod_ip":"10.1.1.6","is_builtin":true})");
    EXPECT_EQ(Get("ENGINE_NODE", "HOST"), "127.0.0.254");

    Apply(&SynPolicy::GetBindEnging,
          R"({"nod_id":7,"nod_name":"engine seven","nod_ip":"10.2.0.1","nod_port":43779,)"
          R"("nod_ssid":"e7"})");
    EXPECT_EQ(Get("ENGINE_NODE", "HOST"), "10.2.0.1");
    EXPECT_EQ(Get("ENGINE_NODE", "PORT"), "43779") << "numbers are written as their text";
    EXPECT_EQ(Get("ENGINE_NODE", "ID"), "7");
    EXPECT_EQ(Get("ENGINE_NODE", "SSID"), "e7");
    EXPECT_EQ(Get("ENGINE_NODE", "NAME"), "engine seven");
}

TEST_F(SynPolicyTest, MonitoredInterfacesReplaceTheWholeSection) {
    Set("MONIT_IF", "IF5_KEY", "stale");
    Apply(&SynPolicy::GetMonitEth,
          R"({"t_sys_if":[{"if_key":"eth0","if_type":"1","if_attr":"a=1"},)"
          R"({"if_key":"eth1","if_type":"1","if_attr":""},{"if_key":"lo","if_type":"0"}]})");
    EXPECT_EQ(Get("MONIT_IF", "COUNT"), "3");
    EXPECT_EQ(Get("MONIT_IF", "IF0_KEY"), "eth0");
    EXPECT_EQ(Get("MONIT_IF", "IF0_ATTR"), "a=1");
    EXPECT_EQ(Get("MONIT_IF", "IF1_KEY"), "eth1");
    EXPECT_EQ(Get("MONIT_IF", "IF2_KEY"), "lo");
    EXPECT_EQ(Get("MONIT_IF", "IF2_TYPE"), "0");
    EXPECT_EQ(Get("MONIT_IF", "IF5_KEY"), "<absent>");

    Apply(&SynPolicy::GetMonitEth, R"({"t_sys_if":[]})");
    EXPECT_EQ(Get("MONIT_IF", "COUNT"), "<absent>");
    EXPECT_EQ(Get("MONIT_IF", "IF0_KEY"), "<absent>");
}

TEST_F(SynPolicyTest, RefusedValueIsLoggedWithItsKeyAndTheRestApplies) {
    Apply(&SynPolicy::GetLoadBalance,
          R"({"pause_on_heavy":"1","heavy_threshold":"80\n[LOG]\nLOG_LEVEL=7",)"
          R"("heavy_duration":"30","resume_on_light":"1","light_threshold":"10",)"
          R"("light_duration":"60"})");
    EXPECT_EQ(Get("STATE_MONIT_CONF", "PAUSE_ON_HEAVY"), "1");
    EXPECT_EQ(Get("STATE_MONIT_CONF", "PAUSE_THRESHOLD"), "<absent>");
    EXPECT_EQ(Get("STATE_MONIT_CONF", "PAUSE_DURATION"), "30");
    EXPECT_EQ(Get("STATE_MONIT_CONF", "LIGHT_DURATION"), "60");
    EXPECT_EQ(Get("LOG", "LOG_LEVEL"), "<absent>") << "no key was injected";
    EXPECT_TRUE(LogHas("STATE_MONIT_CONF/PAUSE_THRESHOLD refused")) << fakecap::LogText();
}

// JSON can carry NUL inside a text; written through a C string the value would be cut at
// it and still reported as saved. Such a value is refused whole and the old one stays.
TEST_F(SynPolicyTest, ValueWithNulIsRefusedAndTheOldOneStays) {
    Set("SERVICES", "IP_EXCEPTION", "10.0.0.1");
    Set("ENGINE_NODE", "HOST", "10.0.0.2");
    Apply(&SynPolicy::GetIpException, R"({"ip_exception":"10.0.0.9\u0000,10.0.0.10"})");
    EXPECT_EQ(Get("SERVICES", "IP_EXCEPTION"), "10.0.0.1");
    EXPECT_TRUE(LogHas("SERVICES/IP_EXCEPTION refused")) << fakecap::LogText();
    Apply(&SynPolicy::GetBindEnging, R"({"nod_ip":"10.0.0.3\u0000","nod_port":"43779"})");
    EXPECT_EQ(Get("ENGINE_NODE", "HOST"), "10.0.0.2");
    EXPECT_EQ(Get("ENGINE_NODE", "PORT"), "43779") << "the rest of the item applies";
}

TEST_F(SynPolicyTest, NameAndExceptions) {
    Set("LOCAL_NODE", "NAME", "kept");
    Apply(&SynPolicy::GetInfo, R"({"nod_name":"","remarks":"x"})");
    EXPECT_EQ(Get("LOCAL_NODE", "NAME"), "kept") << "an empty name changes nothing";
    Apply(&SynPolicy::GetInfo, R"({"nod_name":"db host 3"})");
    EXPECT_EQ(Get("LOCAL_NODE", "NAME"), "db host 3");

    Apply(&SynPolicy::GetIpException, R"({"ip_exception":"10.0.0.9,10.0.0.10"})");
    EXPECT_EQ(Get("SERVICES", "IP_EXCEPTION"), "10.0.0.9,10.0.0.10");
    Apply(&SynPolicy::GetIpException, R"({})");
    EXPECT_EQ(Get("SERVICES", "IP_EXCEPTION"), "") << "an empty list clears the exclusions";
}

TEST(ConvertMonitObject, EndpointsGainTelnetAndFtpPorts) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"([{"name":"ora","endpoint":[{"ip":"10.0.0.5","port":1521}]}])",
         R"([{"ip":"10.0.0.5","port":1521},{"ip":"10.0.0.5","port":23},)"
         R"({"ip":"10.0.0.5","port":21}])"},
        {R"([{"endpoint":[{"ip":"10.0.0.6","port":0}]}])", R"([{"ip":"10.0.0.6","port":0}])"},
        {R"([{"endpoint":[{"ip":"a","port":1},{"ip":"b"}]},{"endpoint":[{"ip":"c","port":2}]}])",
         R"([{"ip":"a","port":1},{"ip":"a","port":23},{"ip":"a","port":21},{"ip":"b","port":0},)"
         R"({"ip":"c","port":2},{"ip":"c","port":23},{"ip":"c","port":21}])"},
        {R"([])", R"([])"},
        {"not json", "not json"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        ConvertMonitObjectV1ToEndpoint(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST_F(SynPolicyTest, CommandsSwitchCaptureAndAnswerWithEscapedTexts) {
    syn_.AnalisCmd(5, 3, "", "t");
    EXPECT_TRUE(LogHas("find a cmd no match!"));
    EXPECT_TRUE(fakecap::Calls().empty()) << "an unknown command does nothing";
    syn_.AnalisCmd(-1, 2, "", "t");
    EXPECT_TRUE(fakecap::Calls().empty()) << "a negative identifier is skipped";

    syn_.AnalisCmd(5, 4, "", "2026-01-01 \"x\"");
    EXPECT_TRUE(LogHas("stop pkp service successed")) << "stopping a stopped capture succeeds";
    EXPECT_TRUE(
        LogHas("return resault:{\"agent_id\":5,\"ret\":2,\"datetime\":\"2026-01-01 "
               "\\\"x\\\"\",\"rspcontent\":\"关闭抓包服务成功\"}"))
        << fakecap::LogText();

    fakecap::SetStartResult(2);
    syn_.AnalisCmd(6, 8, "", "");
    EXPECT_TRUE(LogHas("restart pkp service failed"));
    EXPECT_TRUE(
        LogHas("\"agent_id\":6,\"ret\":3,\"datetime\":\"\",\"rspcontent\":\"重启抓包服务失败\""));
    EXPECT_EQ(Get("SERVICES", "PELLORN"), "1");
    EXPECT_EQ(Get("RUNTIME", "PELLORN"), "0");
}
