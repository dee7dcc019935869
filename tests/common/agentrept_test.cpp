#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestUtil.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "common/AgentRept.h"
#include "tests/support/Prerequisite.h"
#include "tests/tools/dcenter_fixture.h"
#include "utilif/HostId.h"
#include "utilif/HttpClient.h"
#include "utilif/JDocument.h"

using halden_orvane::HttpForm;
using halden_orvane::JDocument;
namespace fs = std::filesystem;

namespace {

// Addresses of this process, so that copies of the test in other build trees run alongside.
const std::string kCenter = orvtest::LoopbackIp(52);    // accepted server certificate
const std::string kStranger = orvtest::LoopbackIp(53);  // server certificate of another CA
constexpr const char* kCenterV6 = "::1";                // started only by the IPv6 test

std::string Url(const std::string& host, const char* path, int port = 43777) {
    return "https://" + host + ":" + std::to_string(port) + path;
}

}  // namespace

// The test program's own installation root holds etc/ca.pem, etc/agent.pem and
// etc/pellorn.cfg; two simulators serve the accepted and the foreign certificate.
class AgentReptTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        halden_orvane::HttpClient::GlobalInit();
        if (access(dctest::ToolPath().c_str(), X_OK) != 0) {
            error_ = dctest::ToolPath() + " not built";
            return;
        }
        work_ = dctest::MakeTempDir("orv-rept-");
        std::string certs = work_ + "/certs", etc = AgentEtcPath();
        std::error_code ec;
        fs::create_directories(etc, ec);
        if (!dctest::MakeCerts(certs, {kCenter, kStranger, kCenterV6}, error_))
            return;
        for (const char* f : {"ca.pem", "agent.pem", "other-agent.pem"})
            fs::copy_file(certs + "/" + f, etc + "/" + f, fs::copy_options::overwrite_existing);
        if (!center_.Start(kCenter, certs, work_ + "/center", error_) ||
            !stranger_.Start(kStranger, certs, work_ + "/stranger", error_, "other-"))
            return;
        ready_ = true;
    }
    static void TearDownTestSuite() {
        center_.Stop();
        stranger_.Stop();
        dctest::RemoveTree(work_);
        halden_orvane::HttpClient::GlobalCleanup();
    }
    void SetUp() override {
        if (!ready_)
            ORV_SKIP_MISSING() << "no simulator: " << error_;
        AgentCfgSet(cfg::UpperHost, kCenter);
        AgentCfgSet(cfg::UpperSslClientKey, "");
        center_.RemoveState("faults.json");
    }

    static std::string Post(const std::string& url, const char* action, int t1 = 15000,
                            int t2 = 30000) {
        HttpForm form;
        form.Add("action", action);
        form.Add("data", "{}");
        return AgentRept::requestURL(url, form, t1, t2);
    }
    static JDocument& LastRequest(JDocument& doc) {
        auto log = center_.Requests();
        EXPECT_FALSE(log.empty());
        EXPECT_TRUE(doc.Parse(log.empty() ? "" : log.back()));
        return doc;
    }

    static inline dctest::DcenterProcess center_, stranger_;
    static inline std::string work_, error_;
    static inline bool ready_ = false;
};

TEST_F(AgentReptTest, AnswersPassUnchanged) {
    struct {
        const char* fault;  // faults.json, or null
        std::string body;
    } cases[] = {
        {nullptr, R"({"errcode":0,"errmsg":""})"},
        {R"({"rptinfo":{"empty":true}})", ""},
        {R"({"rptinfo":{"body":"<html>busy</html>"}})", "<html>busy</html>"},
        {R"({"rptinfo":{"errcode":3,"errmsg":"no"}})", R"({"errcode":3,"errmsg":"no"})"},
    };
    for (const auto& c : cases) {
        if (c.fault) {
            ASSERT_TRUE(center_.WriteState("faults.json", c.fault));
        }
        EXPECT_EQ(Post(Url(kCenter, "/agent.cgi"), "rptinfo"), c.body) << (c.fault ? c.fault : "");
        center_.RemoveState("faults.json");
    }
    JDocument req;
    EXPECT_EQ(LastRequest(req).Value("cert_subject"), "CN=pellorn-agent,O=Orvane Test");
    EXPECT_EQ(req["form"].Value("data"), "{}");
}

// Every request that gets no answer yields {"errcode":-2,"errmsg":<client text>}.
TEST_F(AgentReptTest, FailuresBecomeTheMinusTwoObject) {
    ASSERT_TRUE(center_.WriteState("faults.json", R"({"getcmd":{"delay_ms":60000}})"));
    struct {
        const char* what;
        std::string url;
        const char* pemName;  // SSL_CLIENT_KEY, "" for agent.pem
        const char* action;
        const char* errmsgHas;
    } cases[] = {
        {"server of another CA", Url(kStranger, "/agent.cgi"), "", "rptstate", "certificate"},
        {"client certificate not accepted", Url(kCenter, "/agent.cgi"), "other-agent.pem",
         "rptstate", ""},  // the refusal text depends on TLS timing
        {"client certificate missing", Url(kCenter, "/agent.cgi"), "absent.pem", "rptstate",
         "certificate"},
        {"closed port", Url(kCenter, "/agent.cgi", 43778), "", "rptstate", "onnect"},
        {"server never answers", Url(kCenter, "/agent.cgi"), "", "getcmd", "timed out"},
    };
    for (const auto& c : cases) {
        AgentCfgSet(cfg::UpperSslClientKey, c.pemName);
        std::string answer = Post(c.url, c.action, 1000, 1500);
        EXPECT_EQ(answer.rfind(R"({"errcode":-2,"errmsg":")", 0), 0u) << c.what << ": " << answer;
        JDocument doc;
        ASSERT_TRUE(doc.Parse(answer)) << c.what << ": " << answer;
        EXPECT_EQ(doc.ValueI32("errcode", 0), -2) << c.what;
        std::string msg = doc.Value("errmsg");
        EXPECT_FALSE(msg.empty()) << c.what;
        EXPECT_NE(msg.find(c.errmsgHas), std::string::npos) << c.what << ": " << msg;
        EXPECT_EQ(doc.Size(), 2u) << c.what;
    }
    EXPECT_TRUE(stranger_.Requests().empty()) << "no request passes a failed verification";

    // errmsg is the client's own text, unchanged.
    AgentCfgSet(cfg::UpperSslClientKey, "");
    std::string pem = AgentPEMFile(), ca = AgentCAFile();
    halden_orvane::HttpClient client(nullptr);
    client.SetClientCert(pem.c_str(), pem.c_str(), nullptr);
    client.SetServerCert(ca.c_str(), true);
    client.SetUrl(Url(kStranger, "/agent.cgi"));
    HttpForm form;
    ASSERT_FALSE(client.Post(&form, nullptr));
    JDocument doc;
    ASSERT_TRUE(doc.Parse(Post(Url(kStranger, "/agent.cgi"), "rptstate")));
    EXPECT_EQ(doc.Value("errmsg"), client.LastErrorMsg());
}

TEST_F(AgentReptTest, NodeLogRecord) {
    const std::string ssid = halden_orvane::GetSsid();
    ASSERT_TRUE(AgentRept::ReportNodLog(2, nullptr, "正在同步策略", 6));
    JDocument req;
    LastRequest(req);
    EXPECT_EQ(req.Value("path"), "/nodelog.cgi");
    EXPECT_EQ(req.Value("action"), "log");
    EXPECT_EQ(
        req["fields"].ToString(false),
        "[[\"action\",\"log\"],[\"data\",\"{\\\"nod_ssid\\\":\\\"" + ssid +
            "\\\",\\\"log_type\\\":\\\"2\\\",\\\"log_level\\\":\\\"6\\\",\\\"time\\\":\\\"\\\","
            "\\\"content\\\":\\\"正在同步策略\\\"}\"]]");

    // Texts with quotes and backslashes still make a JSON record that reads back exactly.
    const char* content = "path C:\\pellorn \"quoted\"\n";
    ASSERT_TRUE(AgentRept::ReportNodLog(1, "2024-05-01 \"10\":00", content, 3));
    JDocument data;
    ASSERT_TRUE(data.Parse(LastRequest(req)["form"].Value("data"))) << req.ToString(false);
    EXPECT_EQ(data.Value("content"), content);
    EXPECT_EQ(data.Value("time"), "2024-05-01 \"10\":00");
    EXPECT_EQ(data.Value("nod_ssid"), ssid);
    EXPECT_EQ(data.Value("log_type"), "1");
    // The bytes the data center gets: members in this order, numbers as texts, only the
    // quotes, the backslash and the line end escaped.
    EXPECT_EQ(req["form"].Value("data"),
              R"({"nod_ssid":")" + ssid +
                  R"(","log_type":"1","log_level":"3","time":"2024-05-01 \"10\":00",)"
                  R"("content":"path C:\\pellorn \"quoted\"\n"})");

    size_t before = center_.Requests().size();
    EXPECT_FALSE(AgentRept::ReportNodLog(2, nullptr, nullptr, 6));
    AgentCfgSet(cfg::UpperHost, "");
    EXPECT_FALSE(AgentRept::ReportNodLog(2, nullptr, "x", 6));
    EXPECT_EQ(center_.Requests().size(), before) << "nothing is sent";
}

TEST_F(AgentReptTest, ProductRequestBuildsTheAgentRequest) {
    struct {
        const char* host;
        bool ok;
        const char* url;  // after the call, which starts from "untouched"
    } cases[] = {
        {"10.0.0.5", true, "https://10.0.0.5:43777/agent.cgi"},
        {"fd00::5", true, "https://[fd00::5]:43777/agent.cgi"},
        {"", false, "untouched"},
        {" ", false, ""},  // blanked by unregistration: an address that forms no URL
    };
    for (const auto& c : cases) {
        AgentCfgSet(cfg::UpperHost, c.host);
        HttpForm form;
        std::string url = "untouched";
        EXPECT_EQ(ProductRequest(form, url, "get_monitor", "ssid-1"), c.ok) << c.host;
        EXPECT_EQ(url, c.url) << c.host;
        EXPECT_EQ(form.ToString(), c.ok ? "action=get_monitor\ndata=ssid-1" : "") << c.host;
    }
    // And against the simulator, through the request layer.
    AgentCfgSet(cfg::UpperHost, kCenter);
    ASSERT_TRUE(center_.WriteState("interfaces.json", R"([{"id":"1","name":"eth0"}])"));
    HttpForm form;
    std::string url;
    ASSERT_TRUE(ProductRequest(form, url, "get_monitor", "ssid-1"));
    JDocument answer;
    ASSERT_TRUE(answer.Parse(AgentRept::requestURL(url, form, 15000, 30000)));
    EXPECT_EQ(answer.Value("recod_val"), R"([{"id":"1","name":"eth0"}])");
}

// A data center at an IPv6 address: the URL must be one that the client connects
// with and whose host the server certificate matches.
TEST_F(AgentReptTest, Ipv6CenterIsReached) {
    dctest::DcenterProcess v6;
    std::string why;
    if (!v6.Start(kCenterV6, work_ + "/certs", work_ + "/center-v6", why))
        ORV_SKIP_MISSING() << "no simulator on [::1]: " << why;
    AgentCfgSet(cfg::UpperHost, kCenterV6);
    ASSERT_TRUE(AgentRept::ReportNodLog(2, nullptr, "v6", 6));
    auto log = v6.Requests();
    ASSERT_EQ(log.size(), 1u) << "the record reached the server";
    JDocument req;
    ASSERT_TRUE(req.Parse(log[0]));
    EXPECT_EQ(req.Value("path"), "/nodelog.cgi");
    EXPECT_EQ(req.Value("peer"), "::1");

    HttpForm form;
    std::string url;
    ASSERT_TRUE(ProductRequest(form, url, "rptstate", "{}"));
    EXPECT_EQ(url, "https://[::1]:43777/agent.cgi");
    EXPECT_EQ(AgentRept::requestURL(url, form, 15000, 30000), R"({"errcode":0,"errmsg":""})");
}

TEST(AgentReptLogText, LongAnswersAreCutWithTheirSize) {
    EXPECT_EQ(AgentRept::LogText(""), "");
    const std::string exact(AgentRept::kLogAnswerBytes, 'a');
    EXPECT_EQ(AgentRept::LogText(exact), exact);
    EXPECT_EQ(AgentRept::LogText(exact + "b"), exact + "... (513 bytes)");
    // A three-byte character across the cut is left out whole.
    const std::string cjk = std::string(AgentRept::kLogAnswerBytes - 1, 'a') + "\xe4\xb8\xad";
    EXPECT_EQ(AgentRept::LogText(cjk),
              std::string(AgentRept::kLogAnswerBytes - 1, 'a') + "... (514 bytes)");
    EXPECT_EQ(AgentRept::LogText(std::string(100 << 20, 'z')).size(), 512u + 21u);
}

TEST(MyPopen, CollectsOutputInPieces) {
    const std::string x600(600, 'x');
    struct {
        const char* what;
        std::vector<std::string> argv;
        std::string output;
    } cases[] = {
        {"two lines", {"/usr/bin/printf", "a\\nb\\n"}, "a\n\nb\n\n"},
        {"no final line end", {"/usr/bin/printf", "a"}, "a\n"},
        {"long line",
         {"/usr/bin/printf", "%s\\n", x600},
         std::string(511, 'x') + "\n" + std::string(89, 'x') + "\n\n"},
        {"no shell", {"/bin/echo", "$(id); rm -rf x"}, "$(id); rm -rf x\n\n"},
        {"standard error too", {"/bin/sh", "-c", "echo err >&2"}, "err\n\n"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        int status = -1;
        EXPECT_TRUE(MyPopen(c.argv, out, &status)) << c.what;
        EXPECT_EQ(out, c.output) << c.what;
        EXPECT_EQ(status, 0) << c.what;
    }
    std::string out;
    EXPECT_TRUE(MyPopen(std::string("printf 'a\\nb\\n'"), out));
    EXPECT_EQ(out, "a\n\nb\n\n");
    int status = 0;
    EXPECT_TRUE(MyPopen({"/bin/sh", "-c", "exit 3"}, out, &status));
    EXPECT_EQ(status, 3) << "a command that runs and fails has still started";
}

// The agent blocks its quit signals in every thread; a command it runs must not
// inherit that, or it could not be stopped with SIGTERM.
TEST(MyPopen, CommandStartsWithNoSignalBlocked) {
    sigset_t quit, saved;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &quit, &saved), 0);
    std::string out;
    const bool ran = MyPopen({"/bin/grep", "^SigBlk:", "/proc/self/status"}, out);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_TRUE(ran) << out;
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\n\n");
}

TEST(MyPopen, CommandThatCannotStart) {
    std::string out;
    EXPECT_FALSE(MyPopen(std::vector<std::string>{"/nonexistent/pellorn", "--install"}, out));
    EXPECT_EQ(out, "执行命令失败[\"/nonexistent/pellorn\" --install]");
    EXPECT_FALSE(MyPopen(std::vector<std::string>{}, out));
}
