#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TestUtil.h"
#include "tests/support/Prerequisite.h"
#include "tests/tools/dcenter_fixture.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpForm.h"
#include "utilif/HttpQuery.h"
#include "utilif/HttpUtil.h"
#include "utilif/IpEndPoint.h"

using halden_orvane::HttpClient;
using halden_orvane::HttpForm;
using halden_orvane::HttpQuery;
using halden_orvane::HttpUtil;
using halden_orvane::IpEndPoint;

TEST(HttpUtil, MakeUrl) {
    struct {
        const char* host;
        const char* path;
        const char* url;
    } cases[] = {
        {"10.0.0.5", "/agent.cgi", "https://10.0.0.5:43777/agent.cgi"},
        {"::1", "/config.cgi", "https://[::1]:43777/config.cgi"},
        {"[fd00::5]", "nodelog.cgi", "https://[fd00::5]:43777/nodelog.cgi"},
        {"fe80::1%lo", "/agent.cgi", "https://[fe80::1%25lo]:43777/agent.cgi"},  // zone encoded
        {"10.0.0.5:8443", "/agent.cgi?action=test", "https://10.0.0.5:8443/agent.cgi?action=test"},
        {"dc.example", "/agent.cgi", ""},  // not an address
        {"", "/agent.cgi", ""},
        {" ", "/agent.cgi", ""},  // the blank left behind by unregistration
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpUtil::MakeUrl("https", IpEndPoint(c.host, 43777), c.path), c.url) << c.host;
    EXPECT_EQ(HttpUtil::MakeUrl("", IpEndPoint("10.0.0.5", 1), "/"), "");
}

TEST(HttpUtil, UrlEncodingRoundTrips) {
    struct {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"abc-._~XYZ09", "abc-._~XYZ09"},
        {"a b&c=d+e", "a%20b%26c%3Dd%2Be"},
        {"{\"k\":\"\xe4\xb8\xad\"}", "%7B%22k%22%3A%22%E4%B8%AD%22%7D"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpUtil::UrlEncode(c.plain), c.encoded);
        EXPECT_EQ(HttpUtil::UrlDecode(c.encoded), c.plain);
    }
    EXPECT_EQ(HttpUtil::UrlDecode("a+b"), "a b");
    EXPECT_EQ(HttpUtil::UrlDecode("a+b", false), "a+b");
    EXPECT_EQ(HttpUtil::UrlDecode("100%zz%4"), "100%zz%4") << "broken escapes stay as written";
}

TEST(HttpForm, CopiesAndReferences) {
    std::string name = "data", value = "{\"a\":1}";
    HttpForm form;
    form.Add("action", "getcmd");
    form.Add(name, value);
    form.AddRef("ref", value.c_str());
    form.Add(nullptr, nullptr);
    name = "changed";
    value[2] = 'b';  // same length: the referenced buffer stays valid
    EXPECT_EQ(form.Count(), 4u);
    EXPECT_STREQ(form.Find("data"), "{\"a\":1}") << "Add copied the texts";
    EXPECT_STREQ(form.Find("ref"), "{\"b\":1}") << "AddRef refers to the caller's text";
    EXPECT_EQ(form.Find("changed"), nullptr);
    EXPECT_EQ(form.Encode(), "action=getcmd&data=%7B%22a%22%3A1%7D&ref=%7B%22b%22%3A1%7D&=");
    EXPECT_EQ(form.ToString(), "action=getcmd\ndata={\"a\":1}\nref={\"b\":1}\n=");
}

TEST(HttpQuery, CaseInsensitiveOrderEncodingAndParse) {
    HttpQuery q;
    q.Set("nod_ssid", "s s");
    q.Set("Ver", "1");
    q.Set("nod_id", "7");
    q.Set("msgid", "1");
    q.Set("ver", "2");  // same key in another case replaces the value
    EXPECT_EQ(q.Size(), 4u);
    EXPECT_TRUE(q.Has("VER"));
    EXPECT_EQ(q.Get("ver"), "2");
    EXPECT_EQ(q.ToString("&", "=", false), "msgid=1&nod_id=7&nod_ssid=s s&Ver=2");
    EXPECT_EQ(q.ToString("&", "=", true), "msgid=1&nod_id=7&nod_ssid=s%20s&Ver=2");

    HttpQuery attrs;
    attrs.Set("IPv4", "10.0.0.1,10.0.0.2");
    attrs.Set("MAC", "02:00:00:00:00:01");
    attrs.Set("a&b", "x=y");
    HttpQuery back;
    back.Parse(attrs.ToString("&", "=", true), "&", "=", true);
    EXPECT_EQ(back.ToString("&", "=", false), attrs.ToString("&", "=", false));
    HttpQuery loose;
    loose.Parse("&k&x=1&&y=", "&", "=", false);
    EXPECT_EQ(loose.ToString(";", ":", false), "k:;x:1;y:");
}

// Requests against a real HTTPS server with client certificates.
class HttpClientTest : public ::testing::Test {
  protected:
    // An address of this process's own, so that runs from other build trees do not meet
    // this server.
    static inline const std::string kAddr = orvtest::LoopbackIp(51);

    static void SetUpTestSuite() {
        if (access(dctest::ToolPath().c_str(), X_OK) != 0)
            return;
        dir_ = dctest::MakeTempDir("orv-http-");
        std::string why;
        if (!dctest::MakeCerts(dir_ + "/certs", {kAddr}, why) ||
            !dc_.Start(kAddr, dir_ + "/certs", dir_ + "/state", why))
            startError_ = why;
        else
            started_ = true;
    }
    static void TearDownTestSuite() {
        dc_.Stop();
        dctest::RemoveTree(dir_);
    }
    void SetUp() override {
        if (!started_)
            ORV_SKIP_MISSING() << "orv-dcenter unavailable: "
                               << (startError_.empty() ? dctest::ToolPath() + " not built"
                                                       : startError_);
        dc_.RemoveState("faults.json");
    }

    // The accepted agent certificate, the CA check and a short total time-out.
    static void Setup(HttpClient& c, const char* path = "/agent.cgi", int totalMs = 5000) {
        c.SetUrl("https://" + kAddr + ":43777" + path);
        std::string cert = dir_ + "/certs/agent.pem", ca = dir_ + "/certs/ca.pem";
        c.SetClientCert(cert.c_str(), cert.c_str(), nullptr);
        c.SetServerCert(ca.c_str(), true);
        c.SetTimeout(2000, totalMs);
    }
    static HttpForm& Form(HttpForm& f, const char* action) {
        f.Add("action", action);
        f.Add("data", "{}");
        return f;
    }

    static inline dctest::DcenterProcess dc_;
    static inline std::string dir_;
    static inline bool started_ = false;
    static inline std::string startError_;
};

TEST_F(HttpClientTest, PostAndGetAnswerWithTheBody) {
    HttpClient c;
    Setup(c);
    HttpForm f;
    std::string body = "stale";
    ASSERT_TRUE(c.Post(&Form(f, "rptstate"), &body)) << c.LastErrorMsg();
    EXPECT_EQ(body, R"({"errcode":0,"errmsg":""})");
    EXPECT_EQ(c.StatusCode(), 200);
    EXPECT_TRUE(c.LastErrorMsg().empty());

    HttpClient g;
    Setup(g, "/agent.cgi?action=test");
    ASSERT_TRUE(g.Get(&body)) << g.LastErrorMsg();
    EXPECT_EQ(body, R"({"errcode":0,"errmsg":""})");
    auto log = dc_.Requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log.back().find(R"("method":"GET")"), std::string::npos) << log.back();
}

TEST_F(HttpClientTest, ErrorStatusIsAFailure) {
    ASSERT_TRUE(dc_.WriteState("faults.json", R"({"getcmd":{"status":500}})"));
    HttpClient c;
    Setup(c);
    HttpForm f;
    std::string body = "untouched";
    EXPECT_FALSE(c.Post(&Form(f, "getcmd"), &body));
    EXPECT_EQ(c.LastErrorMsg(), "HTTP status 500");
    EXPECT_EQ(c.StatusCode(), 500);
    EXPECT_EQ(body, "untouched");
}

// Every way of cancelling ends a request that the server would hold for a minute.
TEST_F(HttpClientTest, CancellationEndsARequestInFlight) {
    ASSERT_TRUE(dc_.WriteState("faults.json", R"({"getcmd":{"delay_ms":60000}})"));
    enum Way { kOwnFlag, kThreadScope, kAbortAll };
    for (Way way : {kOwnFlag, kThreadScope, kAbortAll}) {
        std::atomic<bool> stop{false};
        HttpClient c;
        Setup(c, "/agent.cgi", 120000);
        if (way == kOwnFlag)
            c.SetCancelFlag(&stop);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (way == kAbortAll)
                HttpClient::AbortAll();
            else
                stop = true;
        });
        HttpForm f;
        bool ok;
        {
            HttpClient::CancelScope scope(way == kThreadScope ? &stop : nullptr);
            ok = c.Post(&Form(f, "getcmd"), nullptr);
        }
        stopper.join();
        EXPECT_FALSE(ok) << way;
        EXPECT_EQ(c.LastErrorMsg(), "request cancelled") << way;
        if (way == kAbortAll) {
            HttpClient blocked;
            Setup(blocked, "/agent.cgi?action=test");
            EXPECT_FALSE(blocked.Get(nullptr)) << "the abort holds for new requests";
            HttpClient::ResumeAll();
        }
    }
    dc_.RemoveState("faults.json");
    HttpClient after;
    Setup(after, "/agent.cgi?action=test");
    EXPECT_TRUE(after.Get(nullptr)) << after.LastErrorMsg();
    // A scope that has ended no longer cancels anything.
    std::atomic<bool> set{true};
    { HttpClient::CancelScope scope(&set); }
    EXPECT_TRUE(after.Get(nullptr)) << after.LastErrorMsg();
}

// An answer may not grow without bound: beyond the client's limit the request fails with
// the answer's size in the error text and no body; within it the body is whole.
TEST_F(HttpClientTest, AnswerLargerThanTheLimitFailsWithItsSize) {
    const std::string big(5 * 1024 * 1024, 'x');
    ASSERT_TRUE(dc_.WriteState("faults.json", R"({"getcmd":{"body":")" + big + R"("}})"));
    HttpClient c;
    Setup(c, "/agent.cgi", 20000);
    HttpForm f;
    std::string body = "untouched";
    EXPECT_FALSE(c.Post(&Form(f, "getcmd"), &body));
    EXPECT_EQ(c.LastErrorMsg(),
              "answer of 5242880 bytes is larger than the limit of 4194304 bytes");
    EXPECT_EQ(body, "untouched");

    HttpClient small;
    Setup(small, "/agent.cgi", 20000);
    small.SetMaxAnswer(1000);
    ASSERT_TRUE(dc_.WriteState("faults.json",
                               R"({"getcmd":{"body":")" + std::string(1000, 'y') + R"("}})"));
    EXPECT_TRUE(small.Post(&Form(f, "getcmd"), &body)) << small.LastErrorMsg();
    EXPECT_EQ(body, std::string(1000, 'y')) << "an answer of exactly the limit is whole";
    ASSERT_TRUE(dc_.WriteState("faults.json",
                               R"({"getcmd":{"body":")" + std::string(1001, 'y') + R"("}})"));
    EXPECT_FALSE(small.Post(&Form(f, "getcmd"), &body));
    EXPECT_EQ(small.LastErrorMsg(), "answer of 1001 bytes is larger than the limit of 1000 bytes");
}
