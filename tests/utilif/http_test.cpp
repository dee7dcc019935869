#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "tests/support/Prerequisite.h"
#include "tests/tools/dcenter_fixture.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpForm.h"
#include "utilif/HttpQuery.h"
#include "utilif/HttpUtil.h"
#include "utilif/IpEndPoint.h"
#include "utilif/JDocument.h"

using halden_orvane::HttpClient;
using halden_orvane::HttpForm;
using halden_orvane::HttpQuery;
using halden_orvane::HttpUtil;
using halden_orvane::IpEndPoint;
using halden_orvane::JDocument;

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
        // Requests keep their connections, as in the programs; the test's end closes them.
        HttpClient::GlobalInit();
    }
    void TearDown() override { HttpClient::GlobalCleanup(); }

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

// Which connection each request came on, as the server numbers them: requests to the same
// server with the same credentials ride one connection, from any client object and thread,
// and never one that another certificate authenticated.
class HttpConnectionTest : public ::testing::Test {
  protected:
    static inline const std::string kAddr = orvtest::LoopbackIp(52);

    static void SetUpTestSuite() {
        if (access(dctest::ToolPath().c_str(), X_OK) != 0)
            return;
        dir_ = dctest::MakeTempDir("orv-httpconn-");
        certsMade_ = dctest::MakeCerts(dir_ + "/certs", {kAddr}, startError_);
        // Clients of either CA are let in, so that two accepted certificates exist.
        certsMade_ =
            certsMade_ && dctest::WriteAtomic(dir_ + "/certs/both-ca.pem",
                                              dctest::ReadAll(dir_ + "/certs/ca.pem") +
                                                  dctest::ReadAll(dir_ + "/certs/other-ca.pem"));
    }
    static void TearDownTestSuite() { dctest::RemoveTree(dir_); }
    void SetUp() override {
        if (!certsMade_)
            ORV_SKIP_MISSING() << "orv-dcenter unavailable: "
                               << (startError_.empty() ? dctest::ToolPath() + " not built"
                                                       : startError_);
        state_ = dctest::MakeTempDir("orv-httpconn-state-");
        HttpClient::GlobalInit();
    }
    void TearDown() override {
        HttpClient::GlobalCleanup();
        dc_.Stop();
        dctest::RemoveTree(state_);
    }

    bool Start(int keepAliveSec) {
        std::string why;
        bool ok = dc_.Start(kAddr, dir_ + "/certs", state_, why, "", 43777,
                            {"--client-ca", dir_ + "/certs/both-ca.pem", "--keep-alive",
                             std::to_string(keepAliveSec)});
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // One request with the client certificate file cert; true when it was answered.
    static bool Request(const std::string& cert) {
        HttpClient c;
        c.SetUrl("https://" + kAddr + ":43777/agent.cgi?action=test");
        std::string ca = dir_ + "/certs/ca.pem";
        c.SetClientCert(cert.c_str(), cert.c_str(), nullptr);
        c.SetServerCert(ca.c_str(), true);
        c.SetTimeout(5000, 10000);
        const bool ok = c.Get(nullptr);
        EXPECT_TRUE(ok) << c.LastErrorMsg();
        return ok;
    }
    static std::string Agent() { return dir_ + "/certs/agent.pem"; }
    static std::string OtherAgent() { return dir_ + "/certs/other-agent.pem"; }

    // The connection number and client subject of each logged request, in order.
    std::vector<long> Conns() const {
        std::vector<long> out;
        for (const std::string& line : dc_.Requests()) {
            JDocument doc;
            out.push_back(doc.Parse(line) ? doc.ValueI64("conn", -1) : -1);
        }
        return out;
    }
    std::string LastSubject() const {
        JDocument doc;
        auto log = dc_.Requests();
        return !log.empty() && doc.Parse(log.back()) ? doc.Value("cert_subject") : "";
    }

    // Sockets of this test's address space still open both ways to the server.
    static int Established() {
        in_addr a{};
        inet_pton(AF_INET, kAddr.c_str(), &a);
        char want[32];
        snprintf(want, sizeof want, "%08X:%04X", a.s_addr, 43777);
        std::ifstream in("/proc/net/tcp");
        std::string line, sl, local, remote, st;
        std::getline(in, line);
        int n = 0;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            fields >> sl >> local >> remote >> st;
            n += remote == want && st == "01";
        }
        return n;
    }

    static inline std::string dir_, startError_;
    static inline bool certsMade_ = false;
    std::string state_;
    dctest::DcenterProcess dc_;
};

TEST_F(HttpConnectionTest, SeparateClientsAndThreadsShareOneConnection) {
    ASSERT_TRUE(Start(30));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Request(Agent()));
    // Two threads in turn: the connection passes from one to the other.
    for (int i = 0; i < 2; ++i) {
        std::thread t([] { Request(Agent()); });
        t.join();
    }
    EXPECT_EQ(Conns(), std::vector<long>(5, 1));

    // Requests at the same time each need a connection; afterwards they are kept too.
    std::vector<std::thread> together;
    for (int i = 0; i < 3; ++i)
        together.emplace_back([] { Request(Agent()); });
    for (std::thread& t : together)
        t.join();
    ASSERT_TRUE(Request(Agent()));
    const std::vector<long> conns = Conns();
    ASSERT_EQ(conns.size(), 9u);
    EXPECT_LE(conns.back(), 3) << "a kept connection served the last request";

    // Outside GlobalInit and GlobalCleanup nothing is kept: each request connects anew.
    HttpClient::GlobalCleanup();
    ASSERT_TRUE(Request(Agent()));
    ASSERT_TRUE(Request(Agent()));
    HttpClient::GlobalInit();
    const std::vector<long> after = Conns();
    ASSERT_EQ(after.size(), 11u);
    EXPECT_GT(after[9], *std::max_element(conns.begin(), conns.end()));
    EXPECT_GT(after[10], after[9]);
}

// A kept connection that the server has closed meanwhile costs the next request nothing;
// its new connection makes a full handshake (the server refuses resumed sessions).
TEST_F(HttpConnectionTest, AConnectionTheServerClosedIsReplaced) {
    enum Closed { kIdleTooLong, kServerRestarted };
    for (Closed how : {kIdleTooLong, kServerRestarted}) {
        ASSERT_TRUE(Start(how == kIdleTooLong ? 1 : 30));
        ASSERT_TRUE(Request(Agent())) << how;
        ASSERT_EQ(Established(), 1) << how << ": the connection is kept";
        if (how == kServerRestarted) {
            ASSERT_EQ(dc_.Stop(), 0);
            ASSERT_TRUE(Start(30));
        }
        for (int i = 0; i < 1000 && Established() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(Established(), 0) << how << ": the server closed its side";
        EXPECT_TRUE(Request(Agent())) << how;
        EXPECT_TRUE(Request(Agent())) << how;
        const std::vector<long> conns = Conns();
        ASSERT_GE(conns.size(), 2u);
        EXPECT_EQ(conns[conns.size() - 1], conns[conns.size() - 2])
            << how << ": the new connection is kept in turn";
        dc_.Stop();
        std::remove((state_ + "/requests.log").c_str());
    }
}

TEST_F(HttpConnectionTest, OtherCredentialsGetTheirOwnConnection) {
    ASSERT_TRUE(Start(30));
    ASSERT_TRUE(Request(Agent()));
    ASSERT_TRUE(Request(OtherAgent()));
    EXPECT_EQ(LastSubject(), "CN=other-pellorn-agent,O=Orvane Test");
    ASSERT_TRUE(Request(Agent()));
    EXPECT_EQ(LastSubject(), "CN=pellorn-agent,O=Orvane Test");
    EXPECT_EQ(Conns(), (std::vector<long>{1, 2, 1})) << "each certificate keeps its own";

    // A certificate replaced at the same path (a new registration) is another identity:
    // it never rides the connection the old one authenticated.
    const std::string mine = state_ + "/mine.pem";
    ASSERT_TRUE(dctest::WriteAtomic(mine, dctest::ReadAll(Agent())));
    ASSERT_TRUE(Request(mine));
    ASSERT_TRUE(dctest::WriteAtomic(mine, dctest::ReadAll(OtherAgent())));
    ASSERT_TRUE(Request(mine));
    EXPECT_EQ(LastSubject(), "CN=other-pellorn-agent,O=Orvane Test");
    const std::vector<long> conns = Conns();
    ASSERT_EQ(conns.size(), 5u);
    EXPECT_NE(conns[4], conns[3]);
    EXPECT_NE(conns[4], 2) << "nor one of another file";

    // libcurl itself matches the certificate's path but not the key's: a key that does not
    // belong to the certificate fails on a new connection instead of riding the kept one.
    HttpClient wrongKey;
    wrongKey.SetUrl("https://" + kAddr + ":43777/agent.cgi?action=test");
    const std::string cert = Agent(), key = OtherAgent(), ca = dir_ + "/certs/ca.pem";
    wrongKey.SetClientCert(cert.c_str(), key.c_str(), nullptr);
    wrongKey.SetServerCert(ca.c_str(), true);
    wrongKey.SetTimeout(5000, 10000);
    EXPECT_FALSE(wrongKey.Get(nullptr));
    EXPECT_EQ(Conns().size(), 5u) << "the server saw no request with the wrong key";
}

// A kept connection is closed on exec: the programs the agent runs never hold it open.
TEST_F(HttpConnectionTest, AKeptConnectionIsClosedOnExec) {
    ASSERT_TRUE(Start(30));
    ASSERT_TRUE(Request(Agent()));
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != 43777)
            continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        if (ip != kAddr)
            continue;
        ++found;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
    EXPECT_EQ(found, 1);
}

// The simulator keeps connections open between requests, yet its stop waits for none.
TEST_F(HttpConnectionTest, SimulatorStopEndsIdleConnections) {
    ASSERT_TRUE(Start(600));
    ASSERT_TRUE(Request(Agent()));
    ASSERT_EQ(Established(), 1);
    EXPECT_EQ(dc_.Stop(), 0) << "ended by SIGTERM within the fixture's 10 s, not killed";
}
