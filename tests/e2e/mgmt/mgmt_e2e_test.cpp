// The registered agent with its data center and engine: policy, capture, reports,
// center commands, the older endpoint format, and stopping while the center is silent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "tests/support/Prerequisite.h"
#include "utilif/JDocument.h"

using namespace std::chrono_literals;
using halden_orvane::JDocument;
using orvtest::AgentRoot;
using orvtest::Child;
using orvtest::WaitUntil;

namespace {

const std::string kCapture = std::string(ORV_SOURCE_DIR) + "/tools/demo/db_traffic.pcap";

// text as the inside of a JSON string.
std::string JsonEscaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out;
}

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
    std::map<std::string, std::string> form;
    std::vector<std::string> fields;  // names, in the order sent
};

// Whether the log holds a line of level from the module whose message starts with text.
bool HasLine(const std::string& log, const char* level, const char* module,
             const std::string& text) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(std::string(" ") + level + " [") == std::string::npos ||
            line.find(std::string("] ") + module + "(") == std::string::npos)
            continue;
        const size_t msg = line.find("): ");
        if (msg != std::string::npos && line.compare(msg + 3, text.size(), text) == 0)
            return true;
    }
    return false;
}

class MgmtE2E : public ::testing::Test {
  protected:
    // Loopback addresses of this test process, so that runs of the test from several
    // build trees at once each reach their own data center and engine.
    static std::string LoopbackIp(int net) {
        const unsigned pid = static_cast<unsigned>(getpid());
        return "127." + std::to_string(net) + "." + std::to_string(pid / 254 % 254 + 1) + "." +
               std::to_string(pid % 254 + 1);
    }
    const std::string kIp = LoopbackIp(61);

    void SetUp() override {
        root_ = std::make_unique<AgentRoot>(
            std::vector<std::string>{"pellorn", "orv-dcenter", "orv-engine-sink"});
        etc_ = root_->Path("etc");
        state_ = root_->Path("dcstate");
        const std::string mk = std::string(ORV_SOURCE_DIR) + "/scripts/mkcerts " + etc_ + " " +
                               kIp + " >/dev/null 2>&1";
        if (std::system(mk.c_str()) != 0)
            ORV_SKIP_MISSING() << "scripts/mkcerts could not make certificates (openssl missing?)";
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
            "orv-dcenter", {"--listen", kIp + ":43777", "--state", state_, "--cert",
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

    static constexpr const char* kNoPause =
        R"({"type":2,"pause_on_heavy":"0","heavy_threshold":"90","heavy_duration":"60",)"
        R"("resume_on_light":"0","light_threshold":"5","light_duration":"60"})";
    static constexpr const char* kLoopback = R"([{"if_key":"lo","if_type":"0","if_attr":""}])";

    void SetPolicy(const std::vector<std::pair<std::string, int>>& endpoints,
                   const std::string& except, const std::string& load = kNoPause,
                   const std::string& ifs = kLoopback) {
        WriteFile(state_ + "/policy.json",
                  std::string(R"([{"type":0,"nod_id":"3","nod_name":"engine three","nod_ip":")") +
                      kIp + R"(","nod_port":"43777","nod_ssid":"e3"},)" + load +
                      R"(,{"type":4,"t_sys_if":)" + ifs + "}," +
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
        sink_ =
            root_->Start("orv-engine-sink", {"--listen", kIp + ":43779", "--pcap-out", sinkOut_});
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
    // Connects kTries times to a closed port (one SYN and one RST each on the loopback
    // interface) and waits until the statistics count both frames of each as sent.
    bool KnockUntilSent(const std::string& ip, int port, int tries) {
        for (int i = 0; i < tries; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
            EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            close(fd);
        }
        const std::string sent = " " + std::to_string(2 * tries) + " sent, ";
        return WaitUntil([&] { return agent_.ErrSoFar().find(sent) != std::string::npos; }, 10s);
    }
    // Whether capture runs under a filter naming ip: the filter is logged before its
    // device opens, and the start that opens it may follow one that captured nothing (a
    // policy arriving while the first round started capture restarts it).
    bool CapturesOn(const std::string& ip) {
        const std::string& err = agent_.ErrSoFar();
        const size_t filter = err.find("host " + ip);
        return filter != std::string::npos &&
               err.find("starting capture modules completed", filter) != std::string::npos;
    }
    bool AgentLogged(const std::string& text) {
        return agent_.ErrSoFar().find(text) != std::string::npos;
    }
    // True once a command poll has been answered one way or the other.
    bool WaitForCommandPoll() {
        return WaitUntil(
            [&] {
                const std::string& err = agent_.ErrSoFar();
                return err.find("getcmd failed") != std::string::npos ||
                       err.find("no new command request.") != std::string::npos;
            },
            20s);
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

    // Member names of a JSON object, in order.
    static std::vector<std::string> Names(const halden_orvane::JNode& object) {
        std::vector<std::string> out;
        for (halden_orvane::JNode::Iterator m(object); m.Next();)
            out.push_back(m.Name());
        return out;
    }

    std::vector<Request> Requests() {
        std::vector<Request> out;
        std::istringstream in(Slurp(Log()));
        for (std::string line; std::getline(in, line);) {
            JDocument d;
            if (!d.Parse(line))
                continue;
            Request r{d.Value("path"),
                      d.Value("action"),
                      d["form"].Value("data"),
                      d["form"].Value("section"),
                      {},
                      {}};
            for (halden_orvane::JNode::Iterator f(d["form"]); f.Next();)
                r.form[f.Name()] = f->AsString();
            for (halden_orvane::JNode::Iterator f(d["fields"]); f.Next();)
                r.fields.push_back(f->At(0).AsString());
            out.push_back(std::move(r));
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
    // An identifier with a quote: every JSON text built from it must stay JSON.
    root_->SetConfig("LOCAL_NODE", "SSID", "agent-\"e2e\"");
    StartSink();
    StartAgent({"-r", kCapture, "-l", "DEBUG"});
    // The second state round comes 10 s after the first.
    ASSERT_TRUE(WaitUntil([&] { return Count("rptstate") >= 3; }, 30s)) << Slurp(Log());
    const orvtest::ProcResult r = StopAgent();
    EXPECT_EQ(r.exitCode, 0) << r.err;

    const std::vector<Request> reqs = Requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].action, "getrule");
    EXPECT_EQ(reqs[0].data, R"({"nod_ssid":"agent-\"e2e\""})");
    EXPECT_EQ(Count("getrule"), 1) << "one synchronization at start";
    EXPECT_EQ(reqs[1].path, "/config.cgi");
    EXPECT_EQ(reqs[1].section, "monit_endpoint");
    EXPECT_EQ(reqs[1].fields, (std::vector<std::string>{"msgid", "action", "section", "nod_id",
                                                        "nod_ssid", "ver"}));
    EXPECT_EQ(reqs[1].form.at("msgid"), "1");
    EXPECT_EQ(reqs[1].form.at("action"), "get");
    EXPECT_EQ(reqs[1].form.at("nod_id"), "3") << "the engine id the policy has just written";
    EXPECT_EQ(reqs[1].form.at("nod_ssid"), "agent-\"e2e\"");
    EXPECT_EQ(reqs[1].form.at("ver"), "1");
    EXPECT_EQ(Count("rptinfo"), 1) << "an unchanged host is reported once";

    EXPECT_EQ(Cfg("ENGINE_NODE", "HOST"), kIp);
    EXPECT_EQ(Cfg("ENGINE_NODE", "ID"), "3");
    EXPECT_EQ(Cfg("STATE_MONIT_CONF", "PAUSE_THRESHOLD"), "90");
    EXPECT_EQ(Cfg("MONIT_IF", "COUNT"), "1");
    EXPECT_EQ(Cfg("MONIT_IF", "IF0_KEY"), "lo");
    EXPECT_EQ(Cfg("LOCAL_NODE", "NAME"), "agent e2e");
    EXPECT_EQ(Cfg("SERVICES", "IP_EXCEPTION"), "");
    EXPECT_EQ(Slurp(etc_ + "/monit_endpoint.json"), R"([{"ip":"192.0.2.10","port":5432}])");
    // The saved policy names engine nodes: not for every user of the host.
    struct stat st {};
    ASSERT_EQ(stat((etc_ + "/monit_endpoint.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    std::vector<std::string> states;
    for (const Request& q : reqs) {
        if (q.action == "rptstate") {
            JDocument d;
            ASSERT_TRUE(d.Parse(q.data)) << q.data;
            EXPECT_EQ(d.Value("ssid"), "agent-\"e2e\"");
            EXPECT_EQ(Names(d), (std::vector<std::string>{
                                    "ssid", "cpu_usage", "cpu_cores", "mem_used", "mem_total",
                                    "service_status", "system_time", "startup_time", "captured",
                                    "sent", "dropped_agent", "dropped_kernel", "spooled"}));
            EXPECT_TRUE(d["cpu_cores"].IsNumber() && d["mem_total"].IsNumber()) << q.data;
            // A round before the policy has arrived finds the replay waiting for it.
            states.push_back(d.Value("service_status"));
            EXPECT_EQ(q.data.rfind("{\n    \"ssid\": ", 0), 0u) << q.data;
        } else if (q.action == "rptinfo") {
            JDocument d;
            ASSERT_TRUE(d.Parse(q.data)) << q.data;
            EXPECT_EQ(Names(d), (std::vector<std::string>{"ssid", "host", "version", "oper_system",
                                                          "plate_system", "if"}));
            EXPECT_EQ(q.data.rfind("{\n    \"ssid\": ", 0), 0u) << q.data;
            EXPECT_EQ(d.Value("version"), "v3.6.4");
            ASSERT_TRUE(d["if"].IsArray());
            for (halden_orvane::JNode::Iterator i(d["if"]); i.Next();) {
                EXPECT_EQ(Names(*i), (std::vector<std::string>{"name", "type", "attributes"}));
                EXPECT_TRUE((*i)["type"].IsNumber());
                EXPECT_EQ(i->Value("attributes").find(':'), std::string::npos)
                    << "attribute values are URL-encoded";
            }
        }
    }
    EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "1");
    const std::vector<std::string> frames = StopSink();
    const std::vector<std::string> want = Expected({{"192.0.2.10", 5432}});
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(frames.size(), want.size()) << "every monitored frame exactly once";
    EXPECT_TRUE(frames == want) << "frames arrive unchanged and in order";
}

// The data center answers the policy request 1.5 s late: the replay waits for it,
// forwards exactly what libpcap's reading of the file under the policy's filter selects,
// and the state reports say capture runs only once it does.
TEST_F(MgmtE2E, AReplayWaitsForALatePolicyAndForwardsWhatItsFilterSelects) {
    WriteFile(state_ + "/faults.json", R"({"getrule":{"delay_ms":1500}})");
    StartSink();
    StartAgent({"-r", kCapture, "-p", "1", "-l", "DEBUG"});
    std::string filter;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string& err = agent_.ErrSoFar();
            const size_t at = err.find("filter:\n");
            if (at == std::string::npos)
                return false;
            filter = err.substr(at + 8, err.find('\n', at + 8) - at - 8);
            return true;
        },
        20s))
        << agent_.ErrSoFar();
    const std::string selected = root_->Path("selected.pcap");
    ASSERT_EQ(std::system(("tcpdump -r '" + kCapture + "' -w '" + selected + "' '" + filter +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0)
        << filter;
    const std::vector<std::string> want = PcapFrames(selected);
    ASSERT_FALSE(want.empty()) << filter;
    // Every captured frame reached the engine: the statistics settle on it.
    const std::string n = std::to_string(want.size());
    ASSERT_TRUE(WaitUntil(
        [&] {
            return agent_.ErrSoFar().find(n + " captured = " + n + " sent + 0 dropped by agent") !=
                   std::string::npos;
        },
        30s))
        << agent_.ErrSoFar();
    ASSERT_TRUE(WaitUntil([&] { return Count("rptstate") >= 2; }, 20s));
    const orvtest::ProcResult r = StopAgent();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> states;
    for (const Request& q : Requests()) {
        JDocument d;
        if (q.action == "rptstate" && d.Parse(q.data))
            states.push_back(d.Value("service_status"));
    }
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(std::is_sorted(states.begin(), states.end()))
        << "not running until the policy came, running after";
    EXPECT_EQ(states.back(), "1");
    const std::vector<std::string> frames = StopSink();
    EXPECT_EQ(frames.size(), want.size());
    EXPECT_TRUE(frames == want) << "the frames the filter selects, unchanged and in order";
}

// A fresh installation with live capture and a late data center: the first round starts
// capture on the policy saved before (none), and the policy that follows restarts it
// once on its interfaces and endpoints.
TEST_F(MgmtE2E, ALatePolicyRestartsLiveCaptureOnItsInterfacesAndEndpoints) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "live capture needs root";
    const std::string kDbIp = LoopbackIp(64);
    const int kDbPort = 5432, kTries = 5;
    SetPolicy({{kDbIp, kDbPort}}, "");
    WriteFile(state_ + "/faults.json", R"({"getrule":{"delay_ms":1500}})");
    // Registered with its engine, but no interfaces or endpoints saved yet.
    root_->SetConfig("ENGINE_NODE", "HOST", kIp);
    StartSink();
    StartAgent({"-s", "-p", "1", "-l", "DEBUG"});
    ASSERT_TRUE(WaitUntil([&] { return CapturesOn(kDbIp); }, 20s)) << agent_.ErrSoFar();
    // The statistics of every second count what reached the engine.
    EXPECT_TRUE(KnockUntilSent(kDbIp, kDbPort, kTries)) << agent_.ErrSoFar();
    const orvtest::ProcResult r = StopAgent();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    size_t restarts = 0;
    for (size_t at = 0;
         (at = r.err.find("the policy changed what capture monitors", at)) != std::string::npos;
         ++at)
        ++restarts;
    EXPECT_EQ(restarts, 1u) << r.err;
    EXPECT_EQ(StopSink().size(), 2u * kTries);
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

    std::vector<std::string> answers, logs, msgids;
    for (Request& q : Requests()) {
        if (q.path == "/config.cgi")
            msgids.push_back(q.form["msgid"]);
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
    EXPECT_EQ(msgids, (std::vector<std::string>{"1", "2"})) << "one number per request";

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

TEST_F(MgmtE2E, LiveStartCapturesTheMonitoredLoopbackEndpoint) {
    if (geteuid() != 0)
        ORV_SKIP_MISSING() << "live capture needs root";
    // Connections to a closed port: each is one SYN and one RST on the loopback interface.
    const std::string kDbIp = LoopbackIp(62);
    const int kDbPort = 5432, kTries = 5;
    SetPolicy({{kDbIp, kDbPort}}, "");
    StartSink();
    StartAgent({"-s", "-p", "1", "-l", "DEBUG"});
    ASSERT_TRUE(WaitUntil(
        [&] { return CapturesOn(kDbIp) && AgentLogged("recover pkt service state :true"); }, 20s))
        << agent_.ErrSoFar();
    EXPECT_EQ(Cfg("MONIT_IF", "IF0_KEY"), "lo");
    // The statistics of every second count what reached the engine.
    EXPECT_TRUE(KnockUntilSent(kDbIp, kDbPort, kTries)) << agent_.ErrSoFar();
    const orvtest::ProcResult r = StopAgent();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> frames = StopSink();
    EXPECT_EQ(frames.size(), 2u * kTries) << "only the monitored endpoint's frames, once each\n"
                                          << r.err;
    for (const std::string& f : frames) {
        ASSERT_GE(f.size(), 38u);
        const size_t l4 = 14 + (f[14] & 0x0f) * 4;
        const int sport = ((unsigned char)f[l4] << 8) | (unsigned char)f[l4 + 1];
        const int dport = ((unsigned char)f[l4 + 2] << 8) | (unsigned char)f[l4 + 3];
        EXPECT_TRUE(sport == kDbPort || dport == kDbPort) << sport << " -> " << dport;
    }
}

TEST_F(MgmtE2E, HeavyLoadPausesCaptureAndARefusedHostReportIsSentAgain) {
    // Every cycle counts as heavy (threshold 0); the rule fires once the count of 10 s
    // per cycle exceeds the duration, in the second cycle. Loaded before the first
    // cycle too, so that cycle already counts.
    const std::string pause =
        R"({"type":2,"pause_on_heavy":"1","heavy_threshold":"0","heavy_duration":"10",)"
        R"("resume_on_light":"0","light_threshold":"0","light_duration":"0"})";
    // Nothing selected to monitor: capture runs idle, without needing an interface.
    SetPolicy({}, "", pause, "[]");
    root_->SetConfig("STATE_MONIT_CONF", "PAUSE_ON_HEAVY", "1");
    root_->SetConfig("STATE_MONIT_CONF", "PAUSE_THRESHOLD", "0");
    root_->SetConfig("STATE_MONIT_CONF", "PAUSE_DURATION", "10");
    WriteFile(state_ + "/faults.json", R"({"rptinfo":{"errcode":3}})");
    StartAgent({"-s", "-l", "DEBUG"});
    ASSERT_TRUE(WaitUntil([&] { return Cfg("SERVICES", "PELLORN") == "0"; }, 30s))
        << agent_.ErrSoFar();
    // The round that paused reports the paused state.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<Request> reqs = Requests();
            return !reqs.empty() && reqs.back().action == "rptinfo" && Count("rptstate") >= 3;
        },
        20s));
    const orvtest::ProcResult r = StopAgent();
    EXPECT_EQ(Cfg("RUNTIME", "PELLORN"), "0");

    std::vector<std::string> states, infos;
    for (const Request& q : Requests()) {
        JDocument d;
        if (q.action == "rptstate" && d.Parse(q.data))
            states.push_back(d.Value("service_status"));
        if (q.action == "rptinfo")
            infos.push_back(q.data);
    }
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), "1") << "capture ran before the pause";
    EXPECT_EQ(states.back(), "0") << "and was paused in the second cycle";
    EXPECT_EQ(r.err.find("monit pkt service state abnormal:false", r.err.find("PELLORN:false")),
              std::string::npos)
        << "the recovery must not undo the pause:\n"
        << r.err;
    // Refused reports never count as sent: the unchanged text goes out again at the pause
    // and in the next cycle.
    ASSERT_GE(infos.size(), 2u);
    for (const std::string& t : infos)
        EXPECT_EQ(t, infos.front());
    EXPECT_TRUE(HasLine(r.err, "WARN", "mgmt/statemonit",
                        R"(report sysinfo failed, response:{"errcode":3)"))
        << r.err;
}

TEST_F(MgmtE2E, AFullDiskKeepsThePreviousEndpointFile) {
    const std::string good = R"([{"ip":"192.0.2.10","port":5432}])";
    WriteFile(etc_ + "/monit_endpoint.json", good);
    // A section far larger than the agent may write.
    std::string big = "[";
    for (int i = 0; i < 4000; ++i)
        big += (i ? "," : "") + std::string(R"({"ip":"198.51.100.)") + std::to_string(i % 250) +
               R"(","port":)" + std::to_string(1000 + i) + "}";
    WriteFile(state_ + "/config/monit_endpoint.json", big + "]");
    // The agent inherits a file size limit as a full disk would stop it, and gets an
    // error from write instead of the signal.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 32 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    signal(SIGXFSZ, SIG_IGN);
    StartAgent({"-r", kCapture, "-l", "DEBUG"});
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    // Reading its output meanwhile keeps the agent from blocking on its long log lines.
    ASSERT_TRUE(WaitUntil(
        [&] {
            agent_.ErrSoFar();
            return Count("rptstate") >= 1;
        },
        20s));
    const orvtest::ProcResult r = StopAgent();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Slurp(etc_ + "/monit_endpoint.json"), good) << "the previous file is whole";
    EXPECT_TRUE(HasLine(r.err, "ERROR", "mgmt/synpolicy",
                        "save config section failed, section: " + etc_ + "/monit_endpoint.json"))
        << r.err;
    EXPECT_EQ(Cfg("ENGINE_NODE", "HOST"), kIp) << "the rest of the policy still applies";
    for (const auto& e : std::filesystem::directory_iterator(etc_))
        EXPECT_EQ(e.path().filename().string().find("monit_endpoint.json."), std::string::npos)
            << "left behind: " << e.path();
}

TEST_F(MgmtE2E, BadAnswersKeepTheLastGoodPolicyAndTheAgentRunning) {
    struct Line {
        const char* level;
        const char* module;
        std::string text;
    };
    struct Case {
        const char* faults;
        std::string host;    // the data center's address
        std::string engine;  // ENGINE_NODE/HOST afterwards
        std::vector<Line> lines;
    };
    const Line configFailed{"ERROR", "mgmt/synpolicy", "get config failed,"};
    const Line noCommand{"DEBUG", "mgmt/synpolicy", "no new command request."};
    const std::string kept = "10.9.9.9";
    const Case cases[] = {
        // The policy request fails: nothing of the policy is applied.
        {R"({"getrule":{"errcode":5}})",
         kIp,
         kept,
         {{"WARN", "mgmt/synpolicy", R"(response:{"errcode":5)"}, noCommand}},
        {R"({"getrule":{"body":"not json"}})",
         kIp,
         kept,
         {{"WARN", "mgmt/synpolicy", "response:not json"}}},
        {R"({"getrule":{"empty":true},"getcmd":{"body":"{\"errcode\":0,\"recod_val\":\"[oops\"}"}})",
         kIp,
         kept,
         {{"WARN", "mgmt/synpolicy", "response:"}, noCommand}},
        {R"({"getrule":{"body":"{\"errcode\":0,\"recod_val\":\"{oops\"}"},"getcmd":{"errcode":7}})",
         kIp,
         kept,
         {{"WARN", "mgmt/synpolicy", "resault:{oops"},
          {"WARN", "mgmt/synpolicy", "getcmd failed, URL: https://" + kIp + ":43777/agent.cgi"}}},
        // The policy applies, the endpoint sections fail: the saved file stays.
        {R"({"get:monit_endpoint":{"errcode":5},"get:monit_object":{"errcode":5}})",
         kIp,
         kIp,
         {configFailed}},
        {R"({"get:monit_endpoint":{"body":"<html>"},"get:monit_object":{"empty":true}})",
         kIp,
         kIp,
         {configFailed}},
        // An answer without "data" has nothing to save.
        {R"({"get:monit_endpoint":{"status":500},"get:monit_object":{"body":"{\"errcode\":0}"}})",
         kIp,
         kIp,
         {configFailed}},
        // Nobody listens at the data center's address.
        {"{}",
         "127.0.0.254",
         kIp,
         {{"WARN", "mgmt/synpolicy", R"(response:{"errcode":-2)"},
          {"WARN", "mgmt/synpolicy", "getcmd failed, URL: https://127.0.0.254:43777/agent.cgi"},
          {"WARN", "mgmt/statemonit", R"(report sysinfo failed, response:{"errcode":-2)"}}},
    };
    WriteFile(etc_ + "/monit_endpoint.json", R"([{"ip":"192.0.2.10","port":5432}])");
    root_->SetConfig("ENGINE_NODE", "HOST", "10.9.9.9");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        WriteFile(state_ + "/faults.json", c.faults);
        root_->SetConfig("UPPER_NODE", "HOST", c.host);
        StartAgent({"-r", kCapture, "-l", "DEBUG"});
        ASSERT_TRUE(WaitForCommandPoll()) << agent_.ErrSoFar();
        EXPECT_TRUE(agent_.Running());
        const orvtest::ProcResult r = StopAgent();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const Line& l : c.lines)
            EXPECT_TRUE(HasLine(r.err, l.level, l.module, l.text)) << l.text << "\n" << r.err;
        EXPECT_EQ(Slurp(etc_ + "/monit_endpoint.json"), R"([{"ip":"192.0.2.10","port":5432}])");
        EXPECT_EQ(Cfg("ENGINE_NODE", "HOST"), c.engine);
    }
}

// What the data center answers is bounded: an answer beyond a few MiB is refused with
// its size, and no answer is logged beyond its first few hundred bytes.
// An endpoint section that is not a list of endpoints is a failed answer: the whole
// synchronization fails, nothing of the policy is written and the saved endpoints stay.
// The older section is still asked for, and a good one of it is used.
TEST_F(MgmtE2E, EndpointSectionOfTheWrongShapeKeepsTheLastGoodPolicy) {
    const std::string good = R"([{"ip":"192.0.2.10","port":5432}])";
    struct Case {
        std::string faults;
        bool applied;           // the policy applies (a good older section came)
        std::string endpoints;  // monit_endpoint.json afterwards
    };
    // A fault entry answering section with {"errcode":0,"data":json}.
    auto data = [](const std::string& section, const std::string& json) {
        return "\"get:" + section + "\":{\"body\":\"" +
               JsonEscaped(R"({"errcode":0,"data":)" + json + "}") + "\"}";
    };
    const std::string objRefused = R"("get:monit_object":{"errcode":5})";
    const Case cases[] = {
        {"{" + data("monit_endpoint", "null") + "," + objRefused + "}", false, good},
        {"{" + data("monit_endpoint", R"({"ip":"192.0.2.30","port":1})") + "," + objRefused + "}",
         false, good},
        {"{" + data("monit_endpoint", R"("192.0.2.30")") + "," + objRefused + "}", false, good},
        {"{" + data("monit_endpoint", "5") + "," + objRefused + "}", false, good},
        {"{" + data("monit_endpoint", "[1,2]") + "," + objRefused + "}", false, good},
        {"{" + data("monit_endpoint", R"([{"port":1521}])") + "," + objRefused + "}", false, good},
        {R"({"get:monit_endpoint":{"errcode":1},)" +
             data("monit_object", R"([{"endpoint":{"ip":"192.0.2.30"}}])") + "}",
         false, good},
        {"{" + data("monit_endpoint", "null") + "," +
             data("monit_object", R"([{"endpoint":[{"ip":"192.0.2.40","port":0}]}])") + "}",
         true, R"([{"ip":"192.0.2.40","port":0}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        WriteFile(etc_ + "/monit_endpoint.json", good);
        root_->SetConfig("ENGINE_NODE", "HOST", "10.9.9.9");
        WriteFile(state_ + "/faults.json", c.faults);
        StartAgent({"-r", kCapture, "-l", "DEBUG"});
        ASSERT_TRUE(WaitForCommandPoll()) << agent_.ErrSoFar();
        const orvtest::ProcResult r = StopAgent();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Slurp(etc_ + "/monit_endpoint.json"), c.endpoints);
        EXPECT_EQ(Cfg("ENGINE_NODE", "HOST"), c.applied ? kIp : "10.9.9.9");
        EXPECT_TRUE(HasLine(r.err, "ERROR", "mgmt/synpolicy", "config section monit_")) << r.err;
        EXPECT_EQ(HasLine(r.err, "ERROR", "mgmt/synpolicy", "policy synchronization failed"),
                  !c.applied)
            << r.err;
    }
}

// Ordered by the data center, a synchronization whose endpoint section has the wrong shape
// is answered as failed and leaves the running capture alone.
TEST_F(MgmtE2E, WrongShapeAtACommandIsAFailedSynchronizationAndCaptureRunsOn) {
    StartSink();
    StartAgent({"-r", kCapture, "-l", "DEBUG"});
    ASSERT_TRUE(WaitUntil([&] { return Count("rptstate") >= 1; }, 20s));
    WriteFile(state_ + "/faults.json",
              R"({"get:monit_endpoint":{"body":"{\"errcode\":0,\"data\":null}"},)"
              R"("get:monit_object":{"errcode":5}})");
    const size_t before = agent_.ErrSoFar().size();
    WriteFile(state_ + "/commands/01.json", R"([{"nod_id":11,"cmd_type":1,"req_time":"t1"}])");
    ASSERT_TRUE(WaitUntil([&] { return Count("setcmdrsp") >= 1; }, 30s)) << Slurp(Log());
    // The answer comes after the synchronization and any restart it would make.
    ASSERT_TRUE(WaitUntil([&] { return Count("rptstate") >= 3; }, 30s));
    const orvtest::ProcResult r = StopAgent();
    std::vector<std::string> answers;
    for (const Request& q : Requests())
        if (q.action == "setcmdrsp")
            answers.push_back(q.data);
    EXPECT_EQ(answers,
              (std::vector<std::string>{
                  R"({"agent_id":11,"ret":3,"datetime":"t1","rspcontent":"策略同步失败"})"}));
    // From the command up to the stop at the end.
    const size_t stop = r.err.find("signal 15 received", before);
    ASSERT_NE(stop, std::string::npos) << r.err;
    const std::string after = r.err.substr(before, stop - before);
    EXPECT_EQ(after.find("starting pkt server"), std::string::npos) << after;
    EXPECT_EQ(after.find("stopping capture modules"), std::string::npos) << after;
    EXPECT_EQ(Slurp(etc_ + "/monit_endpoint.json"), R"([{"ip":"192.0.2.10","port":5432}])");
}

TEST_F(MgmtE2E, LargeAnswersAreRefusedAndLoggedShort) {
    struct Case {
        std::string body;
        std::string line;  // WARN of mgmt/synpolicy
    };
    const std::string refused = R"({"errcode":7,"errmsg":")" + std::string(200000, 'z') + R"("})";
    const std::string huge = R"({"errcode":0,"recod_val":")" + std::string(6 << 20, 'h') + R"("})";
    const Case cases[] = {
        {refused, "response:{\"errcode\":7,\"errmsg\":\"zzz"},
        {huge, "response:{\"errcode\":-2,\"errmsg\":\"answer of " + std::to_string(huge.size()) +
                   " bytes is larger than the limit of 4194304 bytes\"}"},
    };
    for (const Case& c : cases) {
        WriteFile(state_ + "/faults.json",
                  R"({"getrule":{"body":")" + JsonEscaped(c.body) + R"("}})");
        StartAgent({"-r", kCapture, "-l", "DEBUG"});
        // The synchronizer's own line: the state monitor logs answers of its own meanwhile.
        EXPECT_TRUE(WaitUntil(
            [&] { return HasLine(agent_.ErrSoFar(), "WARN", "mgmt/synpolicy", c.line); }, 30s))
            << agent_.ErrSoFar().substr(0, 4000);
        const orvtest::ProcResult r = StopAgent();
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err.find(std::string(1000, c.body[30])), std::string::npos)
            << "an answer logged at length";
        EXPECT_LT(r.err.size(), 200000u);
    }
    EXPECT_EQ(Cfg("ENGINE_NODE", "HOST"), "<absent>") << "nothing of the refused answers applies";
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
