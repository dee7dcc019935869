// The console as an administrator meets it, driven through a pipe: registration,
// unregistration and the monitored-interface screen against the data-center simulator,
// with the agent's own install command, a systemctl stand-in, a real agent and the
// engine sink.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentRoot.h"
#include "TestUtil.h"
#include "tests/support/Prerequisite.h"
#include "utilif/ConfigStore.h"
#include "utilif/HostId.h"
#include "utilif/JDocument.h"

using namespace std::chrono_literals;
using halden_orvane::JDocument;
using orvtest::AgentRoot;
using orvtest::Child;
using orvtest::LoopbackIp;
using orvtest::Occurrences;
using orvtest::Slurp;
using orvtest::WaitUntil;
namespace fs = std::filesystem;

namespace {

const std::string kCapture = std::string(ORV_SOURCE_DIR) + "/tools/demo/db_traffic.pcap";
// Frames of the capture file to or from 192.0.2.10:5432, the endpoint the policy monitors.
constexpr int kMonitoredFrames = 52;

void WriteFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(orvtest::WriteFileAtomic(path, text)) << path;
}

// A password with the characters that must be escaped inside JSON.
const std::string kPassword = "Pa\"ss\\w0rd-7c41";
const std::string kPasswordJson = "Pa\\\"ss\\\\w0rd-7c41";
const std::string kChineseName = "六个汉字字符";  // 18 bytes

const char* const kMenuRegister = "1) Register Agent";
const char* const kMenuUnregister = "1) Unregister Agent";

class ConsoleE2E : public ::testing::Test {
  protected:
    const std::string kIp = LoopbackIp(65);
    const std::string kDeadIp = LoopbackIp(66);  // nothing listens there

    void SetUp() override {
        for (const char* p : {"pellorn", "tovisk", "orv-dcenter", "orv-engine-sink"})
            if (!fs::exists(std::string(ORV_BUILD_DIR) + "/bin/" + p))
                ORV_SKIP_MISSING() << p << " is not built";
        root_ = std::make_unique<AgentRoot>(
            std::vector<std::string>{"pellorn", "tovisk", "orv-dcenter", "orv-engine-sink"});
        etc_ = root_->Path("etc");
        state_ = root_->Path("dcstate");
        units_ = root_->Path("units");
        fakeBin_ = root_->Path("fakebin");
        const std::string mk = std::string(ORV_SOURCE_DIR) + "/scripts/mkcerts " + etc_ + " " +
                               kIp + " >/dev/null 2>&1";
        if (std::system(mk.c_str()) != 0)
            ORV_SKIP_MISSING() << "scripts/mkcerts could not make certificates (openssl missing?)";
        for (const std::string& d : {state_ + "/config", state_ + "/commands", units_, fakeBin_})
            fs::create_directories(d);
        WriteFile(state_ + "/accounts.json", R"({"admin":")" + kPasswordJson + R"(","other":"x"})");
        WriteFile(state_ + "/center.json",
                  R"({"cent_ssid":"dc-7","bindEnging":1,"defaultPort":"43777",)"
                  R"("defaultSsid":"e3","defaultId":"3","defaultName":"engine three"})");
        WriteFile(state_ + "/policy.json",
                  R"([{"type":0,"nod_id":"3","nod_name":"engine three","nod_ip":")" + kIp +
                      R"(","nod_port":"43777","nod_ssid":"e3"},)"
                      R"({"type":4,"t_sys_if":[{"if_key":"lo","if_type":"0","if_attr":""}]},)"
                      R"({"type":16,"ip_exception":""}])");
        WriteFile(state_ + "/config/monit_endpoint.json", R"([{"ip":"192.0.2.10","port":5432}])");
        FakeSystemctl(false);
        dcenter_ = root_->Start("orv-dcenter",
                                {"--listen", kIp + ":43777", "--state", state_, "--cert",
                                 etc_ + "/server.pem", "--key", etc_ + "/server.key", "--client-ca",
                                 etc_ + "/ca.pem", "--ready", root_->Path("dc.ready")});
        ASSERT_TRUE(WaitUntil([&] { return !Slurp(root_->Path("dc.ready")).empty(); }, 10s));
    }
    void TearDown() override {
        if (!root_)
            return;
        StopServiceAgent();
        for (Child* c : {&agent_, &sink_})
            if (c->Pid() > 0) {
                c->Signal(SIGKILL);
                c->Wait(5s);
            }
        if (dcenter_.Pid() > 0) {
            dcenter_.Signal(SIGTERM);
            dcenter_.Wait(5s);
        }
    }

    // A systemctl that records its arguments; with startAgent, "start pellorn" starts the
    // agent from the installation's configuration the way the service would, replaying
    // the capture file instead of capturing live so that the frames are known.
    void FakeSystemctl(bool startAgent, int rc = 0) {
        std::string script = "#!/bin/sh\necho \"$*\" >> '" + Calls() + "'\n";
        if (startAgent)
            script += "if [ \"$1\" = start ]; then\n  '" + root_->Path("bin/pellorn") + "' -r '" +
                      kCapture + "' -l DEBUG </dev/null >'" + root_->Path("agent.out") +
                      "' 2>&1 &\n  echo $! > '" + root_->Path("agent.pid") + "'\nfi\n";
        script += "exit " + std::to_string(rc) + "\n";
        WriteFile(fakeBin_ + "/systemctl", script);
        fs::permissions(fakeBin_ + "/systemctl", fs::perms::owner_all);
    }
    void StopServiceAgent() {
        const std::string pid = Slurp(root_->Path("agent.pid"));
        if (!pid.empty() && std::stoi(pid) > 0)
            kill(std::stoi(pid), SIGKILL);
        unlink(root_->Path("agent.pid").c_str());
    }

    // Runs the console in English with UTF-8 text on the input lines; the input file is
    // removed afterwards, so that no file of the root holds what was typed.
    orvtest::ProcResult Console(const std::string& input) {
        const std::string in = root_->Path("console.in");
        std::ofstream(in, std::ios::binary) << input;
        Child c = root_->Start(
            "tovisk", {"-e", "UTF-8"},
            {"PATH=" + fakeBin_ + ":/usr/bin:/bin", "PELLORN_SYSTEMD_DIR=" + units_}, in);
        orvtest::ProcResult r = c.Wait(120s);
        unlink(in.c_str());
        EXPECT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    }
    // Input of one registration from the menu, and the menu's quit.
    static std::string Registration(const std::string& name, const std::string& center,
                                    const std::string& user, const std::string& pwd) {
        return "1\n" + name + "\n" + center + "\n" + user + "\n" + pwd + "\n\nq\n";
    }

    std::string Cfg(const char* section, const char* key) const {
        return usap_get_value(root_->ConfigFile().c_str(), section, key, "<absent>");
    }
    std::string Calls() const { return root_->Path("systemctl.calls"); }
    std::string Unit() const { return units_ + "/pellorn.service"; }
    std::string ConsoleLog() const { return Slurp(root_->Path("var/log/tovisk.log")); }

    // Requests the simulator received for action, oldest first, as parsed lines.
    std::vector<std::string> Requests(const std::string& action) const {
        std::vector<std::string> out;
        std::istringstream in(Slurp(state_ + "/requests.log"));
        for (std::string line; std::getline(in, line);) {
            JDocument d;
            if (d.Parse(line) && d.Value("action") == action)
                out.push_back(line);
        }
        return out;
    }

    // No file below the root holds the password, in clear or as its JSON text.
    void ExpectPasswordNowhere(const orvtest::ProcResult& r) const {
        EXPECT_EQ(r.out.find("w0rd-7c41"), std::string::npos) << "shown on the screen";
        EXPECT_EQ(r.err.find("w0rd-7c41"), std::string::npos);
        for (const auto& e : fs::recursive_directory_iterator(root_->Dir())) {
            const std::string rel = e.path().string().substr(root_->Dir().size() + 1);
            if (!e.is_regular_file() || rel == "dcstate/accounts.json" ||
                rel.rfind("bin/", 0) == 0 || rel.rfind("lib/", 0) == 0)
                continue;
            EXPECT_EQ(Slurp(e.path()).find("w0rd-7c41"), std::string::npos) << e.path();
        }
    }

    std::unique_ptr<AgentRoot> root_;
    std::string etc_, state_, units_, fakeBin_;
    Child dcenter_, sink_, agent_;
};

}  // namespace

// A good account: every key written, the service installed and started, the menu offers
// unregistration, and the agent started from that configuration synchronizes and feeds
// the engine.
TEST_F(ConsoleE2E, RegistrationInstallsAndStartsTheAgent) {
    FakeSystemctl(true);
    sink_ = root_->Start("orv-engine-sink",
                         {"--listen", kIp + ":43779", "--pcap-out", root_->Path("sink.pcap"),
                          "--count", std::to_string(kMonitoredFrames)});
    const orvtest::ProcResult r = Console(Registration(kChineseName, kIp, "admin", kPassword));
    EXPECT_NE(r.out.find("Registering to the data center, please wait...\n"
                         "Registered successfully.\n"),
              std::string::npos)
        << r.out;
    const size_t success = r.out.find("Registered successfully.");
    EXPECT_LT(r.out.find(kMenuRegister), success) << "the first menu offered registration";
    EXPECT_NE(r.out.find(kMenuUnregister, success), std::string::npos) << r.out;

    const std::string ssid = halden_orvane::GetSsid();
    const struct {
        const char* section;
        const char* key;
        std::string value;
    } keys[] = {
        {"LOCAL_NODE", "NAME", kChineseName},
        {"LOCAL_NODE", "ID", "1"},
        {"LOCAL_NODE", "SSID", ssid},
        {"UPPER_NODE", "REGISTERED", "1"},
        {"UPPER_NODE", "HOST", kIp},
        {"UPPER_NODE", "SSID", "dc-7"},
        {"ENGINE_NODE", "HOST", kIp},
        {"ENGINE_NODE", "PORT", "43777"},
        {"ENGINE_NODE", "SSID", "e3"},
        {"ENGINE_NODE", "ID", "3"},
        {"ENGINE_NODE", "NAME", "engine three"},
        {"SERVICES", "PELLORN", "1"},
        {"UPPER_NODE", "SSL_CLIENT_KEY", "agent.pem"},
    };
    for (const auto& k : keys)
        EXPECT_EQ(Cfg(k.section, k.key), k.value) << k.section << "/" << k.key;

    EXPECT_EQ(Slurp(Calls()), "daemon-reload\nenable pellorn.service\nstart pellorn\n");
    EXPECT_TRUE(fs::exists(Unit()));
    const auto reg = Requests("regstagent");
    ASSERT_EQ(reg.size(), 1u);
    JDocument line, data;
    ASSERT_TRUE(line.Parse(reg[0]));
    ASSERT_TRUE(data.Parse(line["form"].Value("data")));
    EXPECT_EQ(data.ToString(false), R"({"ssid":")" + ssid + R"(","agent_name":")" + kChineseName +
                                        R"(","user":"admin","pwd":"***",)" + R"("engine_ip":")" +
                                        kIp + R"("})");
    EXPECT_EQ(Requests("test").size(), 1u) << "the certificate probe";

    // The agent the service start launched: its policy, then the monitored frames.
    const orvtest::ProcResult sink = sink_.Wait(90s);
    sink_ = Child();
    EXPECT_EQ(sink.exitCode, 0) << "the sink got every monitored frame: " << sink.out
                                << Slurp(root_->Path("agent.out"));
    ASSERT_FALSE(Requests("getrule").empty());
    ASSERT_TRUE(line.Parse(Requests("getrule")[0]));
    EXPECT_EQ(line["form"].Value("data"), R"({"nod_ssid":")" + ssid + R"("})");

    EXPECT_NE(ConsoleLog().find("\"pwd\":\"***\""), std::string::npos) << ConsoleLog();
    ExpectPasswordNowhere(r);
}

// On a terminal the typed name is echoed and the password is not.
TEST_F(ConsoleE2E, PasswordIsNotEchoedOnATerminal) {
    int master = -1;
    const std::string exe = root_->Path("bin/tovisk");
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(exe.c_str(), "tovisk", "-e", "UTF-8", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    // Takes what the console has printed so far; false once the terminal is closed.
    auto drain = [&] {
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                return false;
            out.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    auto waitFor = [&](const char* text) {
        return WaitUntil([&] { return !drain() || out.find(text) != std::string::npos; }, 30s) &&
               out.find(text) != std::string::npos;
    };
    const struct {
        const char* prompt;
        std::string line;
    } steps[] = {
        {"Your Choice: ", "1\n"},
        {"Agent Name: ", "visible-name\n"},
        {"Data Center Address: ", kDeadIp + "\n"},
        {"Administrator Account: ", "admin\n"},
        {"Administrator Password:", kPassword + "\n"},
        {"Press any key", "\n"},
    };
    for (const auto& st : steps) {
        ASSERT_TRUE(waitFor(st.prompt)) << out;
        ASSERT_EQ(write(master, st.line.data(), st.line.size()),
                  static_cast<ssize_t>(st.line.size()));
    }
    // The menu again, drawn after the pause: quit.
    ASSERT_TRUE(WaitUntil([&] { return drain() && Occurrences(out, "Your Choice: ") == 2; }, 30s))
        << out;
    ASSERT_EQ(write(master, "q\n", 2), 2);
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) << out;
    drain();
    close(master);
    EXPECT_NE(out.find("Agent Name: visible-name"), std::string::npos) << out;
    EXPECT_NE(out.find("Administrator Password:\r\nRegistering"), std::string::npos) << out;
    EXPECT_EQ(out.find("w0rd-7c41"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Refusals and failures each show their text and leave the configuration as it was.
TEST_F(ConsoleE2E, FailedRegistrationsChangeNothing) {
    root_->SetConfig("UPPER_NODE", "SSL_CLIENT_KEY", "agent.pem");
    root_->SetConfig("LOCAL_NODE", "NAME", "before");
    WriteFile(state_ + "/agents.json",
              R"({"other-host":{"agent_name":"taken","agentId":"5","engine_ip":"x"}})");
    const std::string cfgBefore = Slurp(root_->ConfigFile());
    const struct {
        const char* what;
        const char* fault;  // faults.json, "" for none
        std::string name, center, pwd;
        std::string text;
    } cases[] = {
        {"errcode 1", R"({"regstagent":{"errcode":1}})", "db01", kIp, kPassword,
         "Registered failed: request data abnormally!\n"},
        {"errcode 2: wrong password", "", "db01", kIp, "wrong",
         "Registered failed: user authentication failed!\n"},
        {"errcode 3", R"({"regstagent":{"errcode":3}})", "db01", kIp, kPassword,
         "Registered failed: data center abnormally!\n"},
        {"errcode 4: name held by another agent", "", "taken", kIp, kPassword,
         "Registered failed: the agent name already exists in the data center!\n"},
        {"unknown errcode", R"({"regstagent":{"errcode":9}})", "db01", kIp, kPassword,
         "Registered failed: data center response abnormally!\n"},
        {"not JSON", R"({"regstagent":{"body":"<html>busy</html>"}})", "db01", kIp, kPassword,
         "Registered failed: data center response abnormally!\n"},
        {"no agentId",
         R"({"regstagent":{"body":"{\"errcode\":0,\"recod_val\":\"[{\\\"cent_ssid\\\":\\\"c\\\"}]\"}"}})",
         "db01", kIp, kPassword, "Registered failed: data center response abnormally!\n"},
        {"line break in a value",
         R"({"regstagent":{"body":"{\"errcode\":0,\"recod_val\":\"[{\\\"agentId\\\":\\\"7\\\",\\\"cent_ssid\\\":\\\"c\\\\n[LOG]\\\"}]\"}"}})",
         "db01", kIp, kPassword, "Registered failed: data center response abnormally!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.fault)
            WriteFile(state_ + "/faults.json", c.fault);
        else
            unlink((state_ + "/faults.json").c_str());
        const orvtest::ProcResult r = Console(Registration(c.name, c.center, "admin", c.pwd));
        EXPECT_NE(r.out.find("please wait...\n" + c.text), std::string::npos) << r.out;
        EXPECT_EQ(Slurp(root_->ConfigFile()), cfgBefore);
        EXPECT_FALSE(fs::exists(Calls())) << "no service command";
        EXPECT_EQ(r.out.find(kMenuUnregister), std::string::npos);
    }
    unlink((state_ + "/faults.json").c_str());

    // Unreachable: the request layer's errcode -2 with the transport's own text.
    const orvtest::ProcResult r = Console(Registration("db01", kDeadIp, "admin", kPassword));
    const std::string net = "Registered failed: connect to data center failed!\n";
    const size_t at = r.out.find(net);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string reason =
        r.out.substr(at + net.size(), r.out.find('\n', at + net.size()) - at - net.size());
    EXPECT_FALSE(reason.empty()) << r.out;
    EXPECT_NE(ConsoleLog().find("connect dcenter failed, errcode =  -2"), std::string::npos);
    EXPECT_EQ(Slurp(root_->ConfigFile()), cfgBefore);
    ExpectPasswordNowhere(r);
}

// The name rule at the prompt; the probe picks the one certificate the center accepts.
TEST_F(ConsoleE2E, NameRuleAndCertificateProbe) {
    // agent.pem is issued by another CA; agent.pem.1 is the accepted certificate.
    fs::rename(etc_ + "/agent.pem", etc_ + "/agent.pem.1");
    fs::copy_file(etc_ + "/other-agent.pem", etc_ + "/agent.pem");
    fs::create_directories(etc_ + "/agent.pem.d");  // a directory is no candidate
    const orvtest::ProcResult r = Console("1\na\nabcdefghijklmnopqrstu\na.b\na b\nA@b-c_9\n" + kIp +
                                          "\nadmin\n" + kPassword + "\n\nq\n");
    const std::string again =
        "Please input a valid agent name (2 ~ 20 characters of any "
        "combination of [a-zA-Z0-9_-@] or chinese word): ";
    EXPECT_EQ(Occurrences(r.out, again), 5) << r.out;  // a, 21 letters, a.b, a, b
    EXPECT_EQ(Occurrences(r.out, "Data Center Address: "), 1);
    EXPECT_NE(r.out.find("Registered successfully.\n"), std::string::npos) << r.out;
    EXPECT_EQ(Cfg("LOCAL_NODE", "NAME"), "A@b-c_9");
    EXPECT_EQ(Cfg("UPPER_NODE", "SSL_CLIENT_KEY"), "agent.pem.1");
    const auto probes = Requests("test");
    ASSERT_EQ(probes.size(), 1u) << "the refused certificate never got through the handshake";
    JDocument line;
    ASSERT_TRUE(line.Parse(probes[0]));
    EXPECT_EQ(line.Value("method"), "GET");
    EXPECT_EQ(line.Value("path"), "/agent.cgi");
    ASSERT_TRUE(line.Parse(Requests("regstagent").at(0)));
    EXPECT_EQ(line.Value("cert_subject"), "CN=pellorn-agent,O=Orvane Test")
        << "the request went out with the accepted certificate";
}

// The service start fails with the service manager's own words in the log; the agent is
// registered all the same.
TEST_F(ConsoleE2E, ServiceStartFailureIsReportedWithItsReason) {
    WriteFile(fakeBin_ + "/systemctl",
              "#!/bin/sh\necho \"$*\" >> '" + Calls() +
                  "'\nif [ \"$1\" = start ]; then echo 'Failed to connect to bus: Host is down' "
                  ">&2; exit 1; fi\nexit 0\n");
    fs::permissions(fakeBin_ + "/systemctl", fs::perms::owner_all);
    const orvtest::ProcResult r = Console(Registration("ab", kIp, "admin", kPassword));
    EXPECT_NE(r.out.find("Registered successfully(warning! running service failed!).\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(ConsoleLog().find("InstallServ failse:Failed to connect to bus: Host is down"),
              std::string::npos)
        << ConsoleLog();
    EXPECT_EQ(Cfg("UPPER_NODE", "REGISTERED"), "1");
    EXPECT_NE(r.out.find(kMenuUnregister), std::string::npos);
}

// A good account: the service removed, the running agent told to exit, the node keys
// blank; the menu offers registration again.
TEST_F(ConsoleE2E, UnregistrationWithGoodAccount) {
    Console(Registration("db01", kIp, "admin", kPassword));
    ASSERT_EQ(Cfg("UPPER_NODE", "REGISTERED"), "1");
    ASSERT_TRUE(fs::exists(Unit()));
    agent_ = root_->Start("pellorn", {"-s", "-l", "INFO"});
    ASSERT_TRUE(WaitUntil(
        [&] { return agent_.ErrSoFar().find("waiting for command...") != std::string::npos; }, 20s))
        << agent_.ErrSoFar();

    const orvtest::ProcResult r = Console("1\nadmin\n" + kPassword + "\n\nq\n");
    EXPECT_NE(r.out.find("Unregistering from data center, please wait...\n"
                         "Unregistered successfully.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kMenuRegister, r.out.find("Unregistered successfully.")),
              std::string::npos);
    EXPECT_FALSE(fs::exists(Unit()));
    EXPECT_NE(Slurp(Calls()).find("--no-block stop pellorn.service\ndisable pellorn.service\n"),
              std::string::npos);
    const orvtest::ProcResult agent = agent_.Wait(20s);
    agent_ = Child();
    EXPECT_FALSE(agent.timedOut) << "the agent was told to exit";
    for (const auto& [section, key] :
         std::vector<std::pair<const char*, const char*>>{{"LOCAL_NODE", "NAME"},
                                                          {"LOCAL_NODE", "ID"},
                                                          {"LOCAL_NODE", "SSID"},
                                                          {"UPPER_NODE", "HOST"},
                                                          {"UPPER_NODE", "SSID"},
                                                          {"ENGINE_NODE", "HOST"},
                                                          {"ENGINE_NODE", "PORT"},
                                                          {"ENGINE_NODE", "SSID"},
                                                          {"ENGINE_NODE", "ID"},
                                                          {"ENGINE_NODE", "NAME"}})
        EXPECT_EQ(Cfg(section, key), " ") << section << "/" << key;
    EXPECT_EQ(Cfg("UPPER_NODE", "REGISTERED"), "0");
    EXPECT_EQ(Cfg("SERVICES", "PELLORN"), "0");
    EXPECT_EQ(Cfg("UPPER_NODE", "SSL_CLIENT_KEY"), "agent.pem") << "the certificate choice stays";
    const auto cancel = Requests("cancelagent");
    ASSERT_EQ(cancel.size(), 1u);
    JDocument line, data;
    ASSERT_TRUE(line.Parse(cancel[0]));
    ASSERT_TRUE(data.Parse(line["form"].Value("data")));
    EXPECT_EQ(data.ToString(false),
              R"({"ssid":")" + halden_orvane::GetSsid() + R"(","user":"admin","pwd":"***"})");
    EXPECT_EQ(Slurp(state_ + "/agents.json").find("db01"), std::string::npos)
        << "the center forgot the agent (the escaped password matched)";
    ExpectPasswordNowhere(r);
}

// A refused account: "n" keeps everything, "yes" is asked again, "y" forces the local
// unregistration although the center still lists the agent.
TEST_F(ConsoleE2E, RefusedUnregistrationForcedOnlyByYes) {
    Console(Registration("db01", kIp, "admin", kPassword));
    ASSERT_EQ(Cfg("UPPER_NODE", "REGISTERED"), "1");
    const std::string cfgBefore = Slurp(root_->ConfigFile());
    const std::string question =
        "\nAdministrator authentication failed, unregister forcibly? (y/n):";

    orvtest::ProcResult r = Console("1\nadmin\nwrong\nn\n\nq\n");
    EXPECT_NE(r.out.find(question + "\nUnregistering failed.\n"), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(root_->ConfigFile()), cfgBefore);
    EXPECT_TRUE(fs::exists(Unit()));

    r = Console("1\nadmin\nwrong\nyes\ny\n\nq\n");
    EXPECT_NE(r.out.find(question + question + "\nUnregistered successfully.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(Cfg("UPPER_NODE", "REGISTERED"), "0");
    EXPECT_EQ(Cfg("LOCAL_NODE", "SSID"), " ");
    EXPECT_FALSE(fs::exists(Unit()));
    EXPECT_NE(Slurp(state_ + "/agents.json").find("db01"), std::string::npos)
        << "the center still lists the agent";
}

// The interface screen: the table as laid out, a switch sends the opposite status and
// redraws, "quit" leaves silently, an unknown number leaves with the failure text.
TEST_F(ConsoleE2E, MonitoredInterfaceEditing) {
    root_->SetConfig("UPPER_NODE", "REGISTERED", "1");
    root_->SetConfig("UPPER_NODE", "HOST", kIp);
    WriteFile(state_ + "/interfaces.json",
              R"([{"id":"1","name":"abcdefghijklmnopqrst","ip":["10.0.0.1","10.0.0.2","fe80::1"],)"
              R"("status":false},{"id":"2","name":"lo","ip":["127.0.0.1"],"status":true},)"
              R"({"id":"3","name":"et\"h0","ip":["10.9.9.9"],"status":true}])");
    const std::string rule = std::string(70, '-') + "\n";
    const std::string head =
        "\n" + rule + "|No.|Name              |Ip                                     |Status\n" +
        rule;
    const std::string prompt = "Please input the interface number (q/quit to exit):";
    auto table = [&](const char* s1, const char* s3) {
        return head + "|   |                  |10.0.0.1                               |      \n" +
               "|1  |abcde...klmnopqrst|10.0.0.2                               |" + s1 + "\n" +
               "|   |                  |fe80::1                                |      \n" + rule +
               "|2  |lo                |127.0.0.1                              |[ON]  \n" + rule +
               "|3  |et\"h0             |10.9.9.9                               |" + s3 + "\n" +
               rule + prompt;
    };
    const orvtest::ProcResult r = Console("4\n1\n3\nquit\nq\n");
    const std::string shown =
        table("[OFF] ", "[ON]  ") + table("[ON]  ", "[ON]  ") + table("[ON]  ", "[OFF] ");
    const size_t at = r.out.find(shown);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string after = r.out.substr(at + shown.size());
    EXPECT_EQ(after.find("Set Monitor Failed"), std::string::npos) << "quit leaves silently";
    EXPECT_NE(after.find(kMenuUnregister), std::string::npos) << "back at the menu";

    const auto sets = Requests("set_monitor");
    ASSERT_EQ(sets.size(), 2u);
    const std::string ssid = halden_orvane::GetSsid();
    const std::string sent[] = {
        R"({"interface":"abcdefghijklmnopqrst","status":true,"ssid":")" + ssid + R"("})",
        R"({"interface":"et\"h0","status":false,"ssid":")" + ssid + R"("})"};
    for (size_t i = 0; i < 2; ++i) {
        JDocument line;
        ASSERT_TRUE(line.Parse(sets[i]));
        EXPECT_EQ(line["form"].Value("data"), sent[i]) << "valid JSON for every name";
    }
    JDocument get;
    ASSERT_TRUE(get.Parse(Requests("get_monitor").at(0)));
    EXPECT_EQ(get["form"].Value("data"), ssid);

    // A number no interface has; then a switch the center never answers.
    const struct {
        const char* what;
        const char* fault;
        const char* input;
    } failures[] = {
        {"unknown number", "", "4\n9\nq\n"},
        {"no answer (errcode -2)", R"({"set_monitor":{"status":500}})", "4\n2\nq\n"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        if (*f.fault)
            WriteFile(state_ + "/faults.json", f.fault);
        const std::string list = Slurp(state_ + "/interfaces.json");
        const orvtest::ProcResult fr = Console(f.input);
        EXPECT_NE(fr.out.find(prompt + "Set Monitor Failed, exit!\n"), std::string::npos) << fr.out;
        EXPECT_EQ(Occurrences(fr.out, prompt), 1) << "no redraw after a failed switch";
        EXPECT_EQ(Slurp(state_ + "/interfaces.json"), list);
    }
    EXPECT_NE(ConsoleLog().find("set monitor interface change failed."), std::string::npos);
}
