// The registered agent with its data center and engine: policy, capture, reports,
// center commands, the older endpoint format, and stopping while the center is silent.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "utilif/JDocument.h"

using namespace std::chrono_literals;
using halden_orvane::JDocument;
using orvtest::AgentRoot;
using orvtest::Child;
using orvtest::WaitUntil;

namespace {

const std::string kCapture = std::string(ORV_SOURCE_DIR) + "/tools/demo/db_traffic.pcap";

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0) << path;
}

// Frames of a pcap file, in order.
std::vector<std::string> PcapFrames(const std::string& path) {
    const std::string d = Slurp(path);
    std::vector<std::string> out;
    for (size_t off = 24; off + 16 <= d.size();) {
        uint32_t incl;
        std::memcpy(&incl, d.data() + off + 8, 4);
        if (off + 16 + incl > d.size())
            break;
        out.push_back(d.substr(off + 16, incl));
        off += 16 + incl;
    }
    return out;
}

// Ethernet/IPv4/TCP frames to or from ip:port, except those of the excepted address.
std::vector<std::string> Expected(const std::vector<std::pair<std::string, int>>& endpoints,
                                  const std::string& except = "") {
    auto ip = [](const std::string& f, size_t at) {
        char b[16];
        std::snprintf(b, sizeof b, "%u.%u.%u.%u", (unsigned char)f[at], (unsigned char)f[at + 1],
                      (unsigned char)f[at + 2], (unsigned char)f[at + 3]);
        return std::string(b);
    };
    std::vector<std::string> out;
    for (const std::string& f : PcapFrames(kCapture)) {
        if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6)
            continue;
        const size_t l4 = 14 + (f[14] & 0x0f) * 4;
        const std::string src = ip(f, 26), dst = ip(f, 30);
        const int sport = ((unsigned char)f[l4] << 8) | (unsigned char)f[l4 + 1];
        const int dport = ((unsigned char)f[l4 + 2] << 8) | (unsigned char)f[l4 + 3];
        if (!except.empty() && (src == except || dst == except))
            continue;
        for (const auto& [eip, eport] : endpoints)
            if ((src == eip && sport == eport) || (dst == eip && dport == eport)) {
                out.push_back(f);
                break;
            }
    }
    return out;
}

struct Request {
    std::string path, action, data, section;
};

class MgmtE2E : public ::testing::Test {
  protected:
    static constexpr const char* kIp = "127.0.0.61";

    void SetUp() override {
        root_ = std::make_unique<AgentRoot>(
            std::vector<std::string>{"pellorn", "orv-dcenter", "orv-engine-sink"});
        etc_ = root_->Path("etc");
        state_ = root_->Path("dcstate");
        const std::string mk = std::string(ORV_SOURCE_DIR) + "/scripts/mkcerts " + etc_ + " " +
                               kIp + " >/dev/null 2>&1";
        if (std::system(mk.c_str()) != 0)
            GTEST_SKIP() << "scripts/mkcerts could not make certificates (openssl missing?)";
        std::system(("mkdir -p " + state_ + "/config " + state_ + "/commands").c_str());
        root_->SetConfig("UPPER_NODE", "HOST", kIp);
        root_->SetConfig("UPPER_NODE", "SSID", "dc-ssid");
        root_->SetConfig("UPPER_NODE", "REGISTERED", "1");
        root_->SetConfig("LOCAL_NODE", "SSID", "agent-e2e");
        root_->SetConfig("LOCAL_NODE", "ID", "11");
        root_->SetConfig("ENGINE_NODE", "DATA_PORT", "43779");
        root_->SetConfig("SERVICES", "PELLORN", "1");
        SetPolicy({{"192.0.2.10", 5432}}, "");
        dcenter_ = root_->Start(
            "orv-dcenter", {"--listen", std::string(kIp) + ":43777", "--state", state_, "--cert",
                            etc_ + "/server.pem", "--key", etc_ + "/server.key", "--client-ca",
                            etc_ + "/ca.pem", "--log", Log(), "--ready", root_->Path("dc.ready")});
        ASSERT_TRUE(WaitUntil([&] { return !Slurp(root_->Path("dc.ready")).empty(); }, 10s));
    }
    void TearDown() override {
        if (agent_.Pid() > 0) {
            agent_.Signal(SIGKILL);
            agent_.Wait(5s);
        }
        StopSink();
        if (dcenter_.Pid() > 0) {
            dcenter_.Signal(SIGTERM);
            dcenter_.Wait(5s);
        }
    }

    std::string Log() const { return state_ + "/requests.log"; }

    void SetPolicy(const std::vector<std::pair<std::string, int>>& endpoints,
                   const std::string& except) {
        WriteFile(state_ + "/policy.json",
                  std::string(R"([{"type":0,"nod_id":"3","nod_name":"engine three","nod_ip":")") +
                      kIp +
                      R"(","nod_port":"43777","nod_ssid":"e3"},)"
                      R"({"type":2,"pause_on_heavy":"0","heavy_threshold":"90",)"
                      R"("heavy_duration":"60","resume_on_light":"0","light_threshold":"5",)"
                      R"("light_duration":"60"},)"
                      R"({"type":4,"t_sys_if":[{"if_key":"lo","if_type":"0","if_attr":""}]},)"
                      R"({"type":8,"nod_name":"agent e2e"},{"type":1,"nod_name":"ignored"},)"
                      R"({"type":16,"ip_exception":")" +
                      except + R"("}])");
        std::string list = "[";
        for (const auto& [ip, port] : endpoints)
            list += (list.size() > 1 ? "," : "") + std::string(R"({"ip":")") + ip + R"(","port":)" +
                    std::to_string(port) + "}";
        WriteFile(state_ + "/config/monit_endpoint.json", list + "]");
    }

    void StartSink() {
        sinkOut_ = root_->Path("sink" + std::to_string(++sinks_) + ".pcap");
        sink_ = root_->Start("orv-engine-sink",
                             {"--listen", std::string(kIp) + ":43779", "--pcap-out", sinkOut_});
    }
    // Stops the sink; its frames in arrival order.
    std::vector<std::string> StopSink() {
        if (sink_.Pid() <= 0)
            return {};
        sink_.Signal(SIGTERM);
        sink_.Wait(10s);
        sink_ = Child();
        return PcapFrames(sinkOut_);
    }
    void StartAgent(const std::vector<std::string>& args) {
        agent_ = root_->Start("pellorn", args);
    }
    orvtest::ProcResult StopAgent() {
        agent_.Signal(SIGTERM);
        orvtest::ProcResult r = agent_.Wait(60s);
        agent_ = Child();
        return r;
    }

    std::vector<Request> Requests() {
        std::vector<Request> out;
        std::istringstream in(Slurp(Log()));
        for (std::string line; std::getline(in, line);) {
            JDocument d;
            if (!d.Parse(line))
                continue;
            out.push_back({d.Value("path"), d.Value("action"), d["form"].Value("data"),
                           d["form"].Value("section")});
        }
        return out;
    }
    int Count(const std::string& action) {
        int n = 0;
        for (const Request& r : Requests())
            n += r.action == action;
        return n;
    }
    std::string Cfg(const char* section, const char* key) {
        std::istringstream in(Slurp(root_->ConfigFile()));
        std::string cur;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '[')
                cur = line.substr(1, line.find(']') - 1);
            else if (cur == section && line.rfind(std::string(key) + "=", 0) == 0)
                return line.substr(std::strlen(key) + 1);
        }
        return "<absent>";
    }

    std::unique_ptr<AgentRoot> root_;
    std::string etc_, state_, sinkOut_;
    int sinks_ = 0;
    Child dcenter_, sink_, agent_;
};

}  // namespace

TEST_F(MgmtE2E, StartSynchronizesCapturesOnceAndReports) {
    StartSink();
    StartAgent({"-r", kCapture, "-l", "DEBUG"});
    // The second state round comes 10 s after the first.
    ASSERT_TRUE(WaitUntil([&] { return Count("rptstate") >= 3; }, 30s)) << Slurp(Log());
    const orvtest::ProcResult r = StopAgent();
    EXPECT_EQ(r.exitCode, 0) << r.err;

    const std::vector<Request> reqs = Requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].action, "getrule");
    EXPECT_EQ(reqs[0].data, R"({"nod_ssid":"agent-e2e"})");
    EXPECT_EQ(reqs[1].path, "/config.cgi");
    EXPECT_EQ(reqs[1].section, "monit_endpoint");
    EXPECT_EQ(Count("rptinfo"), 1) << "an unchanged host is reported once";

    EXPECT_EQ(Cfg("ENGINE_NODE", "HOST"), kIp);
    EXPECT_EQ(Cfg("ENGINE_NODE", "ID"), "3");
    EXPECT_EQ(Cfg("STATE_MONIT_CONF", "PAUSE_THRESHOLD"), "90");
    EXPECT_EQ(Cfg("MONIT_IF", "COUNT"), "1");
    EXPECT_EQ(Cfg("MONIT_IF", "IF0_KEY"), "lo");
    EXPECT_EQ(Cfg("LOCAL_NODE", "NAME"), "agent e2e");
    EXPECT_EQ(Cfg("SERVICES", "IP_EXCEPTION"), "");
    EXPECT_EQ(Slurp(etc_ + "/monit_endpoint.json"), R"([{"ip":"192.0.2.10","port":5432}])");

    for (const Request& q : reqs) {
        if (q.action == "rptstate") {
            JDocument d;
            ASSERT_TRUE(d.Parse(q.data)) << q.data;
            EXPECT_EQ(d.Value("ssid"), "agent-e2e");
            EXPECT_EQ(d.Value("service_status"), "1") << q.data;
            EXPECT_EQ(q.data.rfind("{\n    \"ssid\": ", 0), 0u) << q.data;
        } else if (q.action == "rptinfo") {
            JDocument d;
            ASSERT_TRUE(d.Parse(q.data)) << q.data;
            EXPECT_EQ(d.Value("version"), "v3.6.4");
            EXPECT_TRUE(d["if"].IsArray());
        }
    }
    const std::vector<std::string> frames = StopSink();
    const std::vector<std::string> want = Expected({{"192.0.2.10", 5432}});
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(frames.size(), want.size()) << "every monitored frame exactly once";
    EXPECT_TRUE(frames == want) << "frames arrive unchanged and in order";
}

TEST_F(MgmtE2E, CenterCommandsRunInOrderAndAChangedPolicyChangesCapture) {
    StartSink();
    StartAgent({"-r", kCapture});
    ASSERT_TRUE(WaitUntil([&] { return Count("rptstate") >= 1; }, 20s));
    WriteFile(
        state_ + "/commands/01.json",
        R"([{"nod_id":11,"cmd_type":4,"req_time":"t1"},{"nod_id":11,"cmd_type":2,"req_time":"t2"},)"
        R"({"nod_id":11,"cmd_type":8,"req_time":"t\"3"},{"nod_id":11,"cmd_type":3},)"
        R"({"nod_id":-1,"cmd_type":2},{"cmd_type":2}])");
    ASSERT_TRUE(WaitUntil([&] { return Count("setcmdrsp") >= 3; }, 30s)) << Slurp(Log());
    SetPolicy({{"192.0.2.20", 5433}, {"192.0.2.10", 5432}}, "192.0.2.99");
    WriteFile(state_ + "/commands/02.json", R"([{"nod_id":11,"cmd_type":1,"req_time":"t4"}])");
    ASSERT_TRUE(WaitUntil([&] { return Count("setcmdrsp") >= 4; }, 30s)) << Slurp(Log());
    // The answer precedes the restart; a later periodic round lets the new replay finish.
    const int rounds = Count("rptstate");
    ASSERT_TRUE(WaitUntil([&] { return Count("rptstate") >= rounds + 2; }, 30s));
    StopAgent();

    std::vector<std::string> answers, logs;
    for (const Request& q : Requests()) {
        if (q.action == "setcmdrsp")
            answers.push_back(q.data);
        if (q.path == "/nodelog.cgi") {
            JDocument d;
            ASSERT_TRUE(d.Parse(q.data)) << q.data;
            logs.push_back(d.Value("content"));
        }
    }
    EXPECT_EQ(answers,
              (std::vector<std::string>{
                  R"({"agent_id":11,"ret":2,"datetime":"t1","rspcontent":"关闭抓包服务成功"})",
                  R"({"agent_id":11,"ret":2,"datetime":"t2","rspcontent":"启动抓包服务成功"})",
                  R"({"agent_id":11,"ret":2,"datetime":"t\"3","rspcontent":"重启抓包服务成功"})",
                  R"({"agent_id":11,"ret":2,"datetime":"t4","rspcontent":"策略同步成功"})"}));
    EXPECT_EQ(logs,
              (std::vector<std::string>{"正在关闭抓包服务", "关闭抓包服务成功", "正在启动抓包服务",
                                        "启动抓包服务成功", "正在重启抓包服务", "重启抓包服务成功",
                                        "正在同步策略", "策略同步成功"}));
    EXPECT_EQ(Cfg("SERVICES", "IP_EXCEPTION"), "192.0.2.99");

    // After the synchronization the file is replayed once more under the new filter.
    const std::vector<std::string> frames = StopSink();
    const std::vector<std::string> want =
        Expected({{"192.0.2.20", 5433}, {"192.0.2.10", 5432}}, "192.0.2.99");
    ASSERT_GE(frames.size(), want.size());
    EXPECT_TRUE(std::vector<std::string>(frames.end() - want.size(), frames.end()) == want)
        << "the last replay follows the new endpoints and exception";
}

TEST_F(MgmtE2E, OlderEndpointSectionIsConvertedWhenTheNewOneIsRefused) {
    WriteFile(state_ + "/faults.json", R"({"get:monit_endpoint":{"errcode":1}})");
    WriteFile(state_ + "/config/monit_object.json",
              R"([{"name":"ora","endpoint":[{"ip":"192.0.2.40","port":1521}]}])");
    StartAgent({"-r", kCapture});
    ASSERT_TRUE(WaitUntil([&] { return Count("rptstate") >= 1; }, 20s));
    StopAgent();
    EXPECT_EQ(Slurp(etc_ + "/monit_endpoint.json"),
              R"([{"ip":"192.0.2.40","port":1521},{"ip":"192.0.2.40","port":23},)"
              R"({"ip":"192.0.2.40","port":21}])");
}

TEST_F(MgmtE2E, BadAnswersKeepTheLastGoodPolicyAndTheAgentRunning) {
    const char* faults[] = {
        R"({"getrule":{"errcode":5},"get:monit_endpoint":{"errcode":5},"get:monit_object":{"errcode":5}})",
        R"({"getrule":{"body":"not json"},"get:monit_endpoint":{"body":"<html>"},"get:monit_object":{"empty":true}})",
        R"({"getrule":{"empty":true},"getcmd":{"body":"{\"errcode\":0,\"recod_val\":\"[oops\"}"}})",
        R"({"getrule":{"body":"{\"errcode\":0,\"recod_val\":\"{oops\"}"},"get:monit_endpoint":{"status":500},"get:monit_object":{"status":500}})",
    };
    WriteFile(etc_ + "/monit_endpoint.json", R"([{"ip":"192.0.2.10","port":5432}])");
    root_->SetConfig("ENGINE_NODE", "HOST", "10.9.9.9");
    for (const char* f : faults) {
        SCOPED_TRACE(f);
        WriteFile(state_ + "/faults.json", f);
        const int before = Count("rptstate");
        StartAgent({"-r", kCapture, "-l", "DEBUG"});
        ASSERT_TRUE(
            WaitUntil([&] { return Count("rptstate") > before && Count("getcmd") > 0; }, 20s));
        EXPECT_TRUE(agent_.Running());
        const orvtest::ProcResult r = StopAgent();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Slurp(etc_ + "/monit_endpoint.json"), R"([{"ip":"192.0.2.10","port":5432}])");
        EXPECT_EQ(Cfg("ENGINE_NODE", "HOST"), "10.9.9.9") << "no policy was applied";
    }
}

TEST_F(MgmtE2E, TermEndsTheAgentWhileTheDataCenterDoesNotAnswer) {
    WriteFile(state_ + "/faults.json", R"({"getrule":{"delay_ms":120000}})");
    StartAgent({"-s", "-l", "DEBUG"});
    ASSERT_TRUE(WaitUntil([&] { return Count("getrule") >= 1; }, 20s));
    const orvtest::ProcResult r = StopAgent();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("request cancelled"), std::string::npos)
        << "the request in flight was cancelled, not waited out:\n"
        << r.err;
}
