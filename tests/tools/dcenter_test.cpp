/*
 * Runs one orv-dcenter process for the whole suite and checks its answers over HTTPS with client
 * certificates. SetUpTestSuite makes the certificates and starts the process, SetUp clears state
 * files before a test, and Call or its shortcut Agent posts a form and returns the answer. A test
 * steers the process by writing files into its state directory first, then judges the JSON that
 * comes back or the newest lines of the request log. The process and its log are shared by the
 * tests, so log checks count from the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestUtil.h"
#include "tests/support/Prerequisite.h"
#include "tests/tools/dcenter_fixture.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpForm.h"
#include "utilif/JDocument.h"

using halden_orvane::HttpClient;
using halden_orvane::HttpForm;
using halden_orvane::JDocument;
using halden_orvane::JNode;

// orv-dcenter as its peers see it: actions served from the state directory,
// changes picked up while it runs, faults on request, and the request log.
class DcenterTest : public ::testing::Test {
  protected:
    // An address of this process: copies of the test in other build trees run alongside.
    static inline const std::string kAddr = orvtest::LoopbackIp(54);

    // Failures are kept in error_ instead of asserted here; ready_ then stays false and SetUp
    // reports the reason for each test.
    static void SetUpTestSuite() {
        if (access(dctest::ToolPath().c_str(), X_OK) != 0) {
            error_ = dctest::ToolPath() + " not built";
            return;
        }
        dir_ = dctest::MakeTempDir("orv-dc-");
        // The certificates must exist before Start, which is given their directory. The && skips
        // Start when they fail, so error_ still tells the first cause.
        if (dctest::MakeCerts(dir_ + "/certs", {kAddr}, error_) &&
            dc_.Start(kAddr, dir_ + "/certs", dir_ + "/state", error_))
            ready_ = true;
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(dc_.Stop(), 0) << "SIGTERM ends the simulator cleanly";
        // Removed only after Stop, because the running process has its state directory and
        // certificates under dir_.
        dctest::RemoveTree(dir_);
    }
    void SetUp() override {
        if (!ready_)
            ORV_SKIP_MISSING() << "orv-dcenter unavailable: " << error_;
        // The process keeps running between tests, so leftovers here would change the next test's
        // answers. The commands and config directories are not in this list: what a test leaves
        // there stays.
        for (const char* f : {"faults.json", "accounts.json", "agents.json", "policy.json",
                              "interfaces.json", "center.json"})
            dc_.RemoveState(f);
    }

    // Posts action (and the optional fields) and parses the answer into doc.
    static std::string Call(const char* path, const char* action, const std::string& data,
                            JDocument* doc = nullptr, const char* section = nullptr) {
        HttpClient c;
        c.SetUrl("https://" + kAddr + ":43777" + path);
        std::string cert = dir_ + "/certs/agent.pem", ca = dir_ + "/certs/ca.pem";
        c.SetClientCert(cert.c_str(), cert.c_str(), nullptr);
        c.SetServerCert(ca.c_str(), true);
        c.SetTimeout(2000, 5000);
        HttpForm f;
        f.Add("action", action);
        // The order action, section, data is what RequestLogLines expects to find in the log's
        // "fields", so moving an Add changes that test.
        if (section)
            f.Add("section", section);
        f.Add("data", data);
        std::string body;
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns a string. After a failure the code therefore goes on.
        EXPECT_TRUE(c.Post(&f, &body)) << action << ": " << c.LastErrorMsg();
        // Without a doc the body is returned unparsed, which lets the fault tests receive an empty
        // or HTML answer without a failure here.
        if (doc) {
            EXPECT_TRUE(doc->Parse(body)) << action << ": " << body;
        }
        return body;
    }
    static std::string Agent(const char* action, const std::string& data,
                             JDocument* doc = nullptr) {
        return Call("/agent.cgi", action, data, doc);
    }

    // Static because gtest builds a new fixture object for each test, while the process and its
    // directory have to last for the suite.
    static inline dctest::DcenterProcess dc_;
    static inline std::string dir_, error_;
    static inline bool ready_ = false;
};

TEST_F(DcenterTest, RegistrationAndCancellation) {
    ASSERT_TRUE(dc_.WriteState("accounts.json", R"({"admin":"pa\"ss"})"));
    ASSERT_TRUE(dc_.WriteState("center.json", R"({"cent_ssid":"C1","bindEnging":1,
        "defaultPort":"43779","defaultSsid":"E1","defaultId":"9","defaultName":"engine"})"));
    // The arguments are pasted in as JSON text, so the caller escapes them: the C++ literal
    // "pa\\\"ss" is pa\"ss in the JSON and decodes to pa"ss, the password in accounts.json.
    auto reg = [](const char* ssid, const char* name, const char* pwd) {
        return std::string(R"({"ssid":")") + ssid + R"(","agent_name":")" + name +
               R"(","user":"admin","pwd":")" + pwd + R"(","engine_ip":"10.0.0.5"})";
    };
    JDocument doc;
    Agent("regstagent", reg("S1", "db01", "pa\\\"ss"), &doc);
    // The default of -1 keeps a missing errcode from passing as success.
    ASSERT_EQ(doc.ValueI32("errcode", -1), 0) << doc.ToString(false);
    JDocument rec;
    // recod_val is a string that itself holds JSON text, so it needs a second parse; the record is
    // the first element of that array.
    ASSERT_TRUE(rec.Parse(doc.Value("recod_val")));
    // Comparing the whole text pins the member order and types too: the members of center.json
    // come first, then agentId, a string.
    EXPECT_EQ(rec.At(0).ToString(false),
              R"({"cent_ssid":"C1","bindEnging":1,"defaultPort":"43779","defaultSsid":"E1",)"
              R"("defaultId":"9","defaultName":"engine","agentId":"1"})");

    // These rows build on the registration above: S1 already holds db01, which is why S2 gets 4
    // for that name. The refused rows leave it that way for the cancellation below.
    struct {
        std::string data;
        int errcode;
    } cases[] = {
        {reg("S1", "db01", "pa\\\"ss"), 0},  // the same agent again keeps its id
        {reg("S2", "db01", "pa\\\"ss"), 4},  // another agent with that name
        {reg("S2", "db02", "wrong"), 2},
        {"not json", 1},
    };
    for (const auto& c : cases) {
        Agent("regstagent", c.data, &doc);
        EXPECT_EQ(doc.ValueI32("errcode", -1), c.errcode) << c.data;
    }
    // A wrong password answers 2. With the right one S1 gives up db01, and the request by S2 that
    // got 4 in the table now gets 0.
    Agent("cancelagent", R"({"ssid":"S1","user":"admin","pwd":"bad"})", &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 2);
    Agent("cancelagent", R"({"ssid":"S1","user":"admin","pwd":"pa\"ss"})", &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 0);
    Agent("regstagent", reg("S2", "db01", "pa\\\"ss"), &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 0) << "the name is free again";
}

TEST_F(DcenterTest, PolicyCommandsAndSectionsFollowTheStateFiles) {
    JDocument doc;
    // SetUp removed policy.json, and without it the rule list is the text "[]", not an error.
    Agent("getrule", R"({"nod_ssid":"S1"})", &doc);
    EXPECT_EQ(doc.Value("recod_val"), "[]");
    ASSERT_TRUE(dc_.WriteState("policy.json", R"([{"type":16,"ip_exception":"10.0.0.9"}])"));
    Agent("getrule", R"({"nod_ssid":"S1"})", &doc);
    EXPECT_EQ(doc.Value("recod_val"), R"([{"type":16,"ip_exception":"10.0.0.9"}])");

    // The queue is taken once, in file-name order; a file may hold one command or a list.
    ASSERT_TRUE(dc_.WriteState("commands/002.json", R"([{"nod_id":1,"cmd_type":4},
        {"nod_id":1,"cmd_type":8}])"));
    // Written second but named first: its 2 comes before the 4 and 8 of 002.json, giving "248".
    // Order of writing would give "482".
    ASSERT_TRUE(dc_.WriteState("commands/001.json", R"({"nod_id":1,"cmd_type":2})"));
    Agent("getcmd", R"({"nod_ssid":"S1"})", &doc);
    std::string order;
    JDocument cmds;
    ASSERT_TRUE(cmds.Parse(doc.Value("recod_val")));
    for (JNode::Iterator it(cmds); it.Next();)
        order += std::to_string(it->ValueI32("cmd_type", -1));
    EXPECT_EQ(order, "248");
    Agent("getcmd", R"({"nod_ssid":"S1"})", &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 0);
    // The default "absent" tells a missing member from an empty one: a drained queue answers with
    // recod_val present and empty.
    EXPECT_EQ(doc.Value("recod_val", "absent"), "");

    ASSERT_TRUE(dc_.WriteState("config/monit_endpoint.json", R"([{"ip":"10.0.0.1","port":5432}])"));
    // policy.json was written above and still exists, so the 1 for "../policy" shows that the name
    // is refused, not that a file is lacking.
    struct {
        const char* section;
        int errcode;
        const char* data;
    } sections[] = {
        {"monit_endpoint", 0, R"([{"ip":"10.0.0.1","port":5432}])"},
        {"monit_object", 1, ""},
        {"../policy", 1, ""},  // not a section name
    };
    for (const auto& s : sections) {
        Call("/config.cgi", "get", "", &doc, s.section);
        EXPECT_EQ(doc.ValueI32("errcode", -1), s.errcode) << s.section;
        EXPECT_EQ(doc["data"].ToString(false), s.data) << s.section;
    }
}

TEST_F(DcenterTest, MonitorListAndSwitch) {
    ASSERT_TRUE(dc_.WriteState("interfaces.json",
                               R"([{"id":"1","name":"eth0","ip":["10.0.0.2"],"status":false}])"));
    JDocument doc;
    Agent("set_monitor", R"({"interface":"eth0","status":true,"ssid":"S1"})", &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 0);
    // An unknown interface answers 1 and adds nothing; the list read next still has one entry.
    Agent("set_monitor", R"({"interface":"wlan9","status":true,"ssid":"S1"})", &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 1);
    // The data of get_monitor is the bare ssid, not a JSON object.
    Agent("get_monitor", "S1", &doc);
    JDocument list;
    ASSERT_TRUE(list.Parse(doc.Value("recod_val")));
    EXPECT_EQ(list.ToString(false),
              R"([{"id":"1","name":"eth0","ip":["10.0.0.2"],"status":true}])");
    for (const char* a : {"rptstate", "rptinfo", "setcmdrsp"}) {
        Agent(a, "{}", &doc);
        EXPECT_EQ(doc.ValueI32("errcode", -1), 0) << a;
    }
    Call("/nodelog.cgi", "log", "{}", &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 0);
}

TEST_F(DcenterTest, FaultsPerAction) {
    // A key is an action, or action:section for a fault limited to one section.
    ASSERT_TRUE(dc_.WriteState("faults.json", R"({
        "getrule": {"errcode": 3, "errmsg": "db down"},
        "getcmd": {"body": "<html>oops</html>"},
        "rptstate": {"empty": true},
        "rptinfo": {"delay_ms": 300, "errcode": 5},
        "get:monit_endpoint": {"errcode": 7},
        "get": {"errcode": 8}})"));
    EXPECT_EQ(Agent("getrule", "{}"), R"({"errcode":3,"errmsg":"db down"})");
    EXPECT_EQ(Agent("getcmd", "{}"), "<html>oops</html>");
    EXPECT_EQ(Agent("rptstate", "{}"), "");
    // A fault without errmsg gets the default text. The 300 ms delay stays well below both client
    // timeouts, so the answer still arrives.
    EXPECT_EQ(Agent("rptinfo", "{}"), R"({"errcode":5,"errmsg":"simulated failure"})");
    JDocument doc;
    Call("/config.cgi", "get", "", &doc, "monit_endpoint");
    EXPECT_EQ(doc.ValueI32("errcode", -1), 7) << "the section-specific fault wins";
    // monit_object has no entry of its own and falls back to "get", hence 8 and not the 1 that a
    // section without a file gives.
    Call("/config.cgi", "get", "", &doc, "monit_object");
    EXPECT_EQ(doc.ValueI32("errcode", -1), 8);
    Agent("setcmdrsp", "{}", &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 0) << "actions without a fault answer normally";
}

TEST_F(DcenterTest, RequestLogLines) {
    Call("/config.cgi", "get", R"({"a":"b"})", nullptr, "monit_endpoint");
    auto log = dc_.Requests();
    ASSERT_FALSE(log.empty());
    JDocument line;
    ASSERT_TRUE(line.Parse(log.back())) << log.back();
    EXPECT_EQ(line.Value("method"), "POST");
    EXPECT_EQ(line.Value("path"), "/config.cgi");
    EXPECT_EQ(line.Value("action"), "get");
    EXPECT_EQ(line["form"].Value("section"), "monit_endpoint");
    // "fields" keeps the pairs in the order sent, while "form" is looked up by name. The data
    // stays a string, so its quotes appear escaped.
    EXPECT_EQ(line["fields"].ToString(false),
              R"([["action","get"],["section","monit_endpoint"],["data","{\"a\":\"b\"}"]])");
    EXPECT_EQ(line.Value("cert_subject"), "CN=pellorn-agent,O=Orvane Test");
    EXPECT_EQ(line.Value("peer"), "127.0.0.1");
    JDocument first;
    ASSERT_TRUE(first.Parse(log.front()));
    EXPECT_LT(first.ValueI64("seq", 0), line.ValueI64("seq", 0));
}

// The console's certificate probe is a GET: accepted with a certificate of the CA,
// refused in the handshake with one of another CA.
TEST_F(DcenterTest, CertificateProbe) {
    // Both rounds trust the same CA for the server, so the client's certificate is the only
    // difference between them.
    for (const char* pem : {"agent.pem", "other-agent.pem"}) {
        SCOPED_TRACE(pem);
        HttpClient c;
        c.SetUrl("https://" + kAddr + ":43777/agent.cgi?action=test");
        std::string cert = dir_ + "/certs/" + pem, ca = dir_ + "/certs/ca.pem";
        c.SetClientCert(cert.c_str(), cert.c_str(), nullptr);
        c.SetServerCert(ca.c_str(), true);
        c.SetTimeout(2000, 5000);
        std::string body;
        const bool accepted = std::string(pem) == "agent.pem";
        EXPECT_EQ(c.Get(&body), accepted) << c.LastErrorMsg();
        // A refused handshake never gets as far as a request, so there is no answer or log line to
        // check for it.
        if (accepted) {
            EXPECT_EQ(body, R"({"errcode":0,"errmsg":""})");
            JDocument line;
            ASSERT_TRUE(line.Parse(dc_.Requests().back()));
            EXPECT_EQ(line.Value("method"), "GET");
            EXPECT_EQ(line.Value("action"), "test");
        }
    }
}

// An administrator's password is sent to the simulator but never written to its log.
TEST_F(DcenterTest, RequestLogLeavesPasswordsOut) {
    const std::string pwd = R"(Se\\\"cr3t-pw)";  // JSON text of Se\"cr3t-pw
    ASSERT_TRUE(dc_.WriteState("accounts.json", R"({"admin":"Se\\\"cr3t-pw"})"));
    JDocument doc;
    // S9 is not registered at this point; with a matching password cancelling still answers 0.
    Agent("cancelagent", R"({"ssid":"S9","user":"admin","pwd":")" + pwd + R"("})", &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 0) << "the escaped password matches the account";
    const std::string cut = R"({"ssid":"S9","pwd":"Se\"cr3t-pw)";  // cut off: not JSON
    Agent("regstagent", cut, &doc);
    EXPECT_EQ(doc.ValueI32("errcode", -1), 1);
    auto log = dc_.Requests();
    ASSERT_GE(log.size(), 2u);
    JDocument line;
    // The cancelagent request is the last line but one, the cut-off regstagent the last.
    ASSERT_TRUE(line.Parse(log[log.size() - 2]));
    EXPECT_EQ(line["form"].Value("data"), R"({"ssid":"S9","user":"admin","pwd":"***"})");
    ASSERT_TRUE(line.Parse(log.back()));
    // Text that does not parse has no pwd member to mask, so the log gives only its length, here
    // 31 bytes.
    EXPECT_EQ(line["form"].Value("data"),
              "(unreadable data, " + std::to_string(cut.size()) + " bytes)");
    // Searches the raw file, not parsed lines. The fragment has no quote or backslash, so escaping
    // in the log cannot hide it.
    EXPECT_EQ(dctest::ReadAll(dc_.StateDir() + "/requests.log").find("cr3t"), std::string::npos);
}
