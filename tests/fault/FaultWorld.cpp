#include "FaultWorld.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "TestUtil.h"
#include "utilif/ConfigStore.h"
#include "utilif/JDocument.h"

using namespace std::chrono_literals;

namespace faulttest {

void Publish(const std::string& path, const std::string& text) {
    if (!orvtest::WriteFileAtomic(path, text))
        throw std::runtime_error("cannot publish " + path);
}

Traffic::Traffic(const std::string& ip, int gapMs) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5432);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0)
        return;
    server_ = std::thread([this] {
        const int c = accept(listen_, nullptr, nullptr);
        char buf[65536];
        while (c >= 0 && recv(c, buf, sizeof buf, 0) > 0) {
        }
        if (c >= 0)
            close(c);
    });
    client_ = std::thread([this, a, gapMs] {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            static const char chunk[65536] = {};
            while (!stop_ && send(c, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
                sent_ += sizeof chunk;
                if (gapMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            }
        }
        close(c);
    });
}

Traffic::~Traffic() {
    stop_ = true;
    if (client_.joinable())
        client_.join();
    shutdown(listen_, SHUT_RDWR);
    if (server_.joinable())
        server_.join();
    close(listen_);
}

FaultWorld::FaultWorld(int net) {
    ip_ = orvtest::LoopbackIp(net);
    root_ = std::make_unique<orvtest::AgentRoot>(
        std::vector<std::string>{"pellorn", "orv-dcenter", "orv-engine-sink"});
    state_ = root_->Path("dcstate");
    const std::string mk =
        std::string(ORV_SOURCE_DIR) + "/scripts/mkcerts " + Etc() + " " + ip_ + " >/dev/null 2>&1";
    if (std::system(mk.c_str()) != 0) {
        unusable_ = "scripts/mkcerts could not make certificates (openssl missing?)";
        return;
    }
    std::system(("mkdir -p " + state_ + "/config " + state_ + "/commands").c_str());
    root_->SetConfig("UPPER_NODE", "HOST", ip_);
    root_->SetConfig("UPPER_NODE", "SSID", "dc-fault");
    root_->SetConfig("UPPER_NODE", "REGISTERED", "1");
    root_->SetConfig("LOCAL_NODE", "SSID", "agent-fault");
    root_->SetConfig("LOCAL_NODE", "ID", "11");
    root_->SetConfig("ENGINE_NODE", "DATA_PORT", "43779");
    root_->SetConfig("SERVICES", "PELLORN", "1");
    SetPolicy(0);
}

FaultWorld::~FaultWorld() {
    for (orvtest::Child* c : {&agent_, &sink_, &center_}) {
        if (c->Pid() > 0) {
            c->Signal(SIGCONT);
            c->Signal(SIGKILL);
            c->Wait(10s);
        }
    }
}

std::string FaultWorld::EndpointText(int v, const std::string& dbIp) const {
    const std::string ip = dbIp.empty() ? ip_ : dbIp;
    std::string t = R"([{"ip":")" + ip + R"(","port":5432})";
    if (v % 2)
        t += R"(,{"ip":")" + ip + R"(","port":)" + std::to_string(6000 + v) + "}";
    return t + "]";
}

std::vector<std::pair<std::string, std::string>> FaultWorld::PolicyEntries(int v) const {
    const std::string n = std::to_string(v);
    return {{"ENGINE_NODE/HOST", ip_},
            {"ENGINE_NODE/PORT", std::to_string(43000 + v)},
            {"ENGINE_NODE/ID", std::to_string(100 + v)},
            {"ENGINE_NODE/SSID", "e" + n},
            {"ENGINE_NODE/NAME", EngineName(v)},
            {"STATE_MONIT_CONF/PAUSE_ON_HEAVY", "0"},
            {"STATE_MONIT_CONF/PAUSE_THRESHOLD", std::to_string(90 + v % 5)},
            {"STATE_MONIT_CONF/PAUSE_DURATION", std::to_string(60 + v)},
            {"STATE_MONIT_CONF/PAUSE_ON_LIGHT", "0"},
            {"STATE_MONIT_CONF/LIGHT_THRESHOLD", std::to_string(5 + v % 3)},
            {"STATE_MONIT_CONF/LIGHT_DURATION", std::to_string(60 + v)},
            {"MONIT_IF/COUNT", "1"},
            {"MONIT_IF/IF0_KEY", "lo"},
            {"MONIT_IF/IF0_TYPE", "0"},
            {"MONIT_IF/IF0_ATTR", "v" + n},
            {"LOCAL_NODE/NAME", "agent " + n},
            {"SERVICES/IP_EXCEPTION", "192.0.2." + std::to_string(v % 250)}};
}

void FaultWorld::SetPolicy(int v, const std::string& dbIp, const std::string& load) {
    const std::string n = std::to_string(v);
    // Load control stays off (thresholds far from any load); the numbers still differ.
    const std::string noPause =
        R"({"type":2,"pause_on_heavy":"0","heavy_threshold":")" + std::to_string(90 + v % 5) +
        R"(","heavy_duration":")" + std::to_string(60 + v) +
        R"(","resume_on_light":"0","light_threshold":")" + std::to_string(5 + v % 3) +
        R"(","light_duration":")" + std::to_string(60 + v) + R"("})";
    Publish(state_ + "/policy.json",
            R"([{"type":0,"nod_id":")" + std::to_string(100 + v) + R"(","nod_name":")" +
                EngineName(v) + R"(","nod_ip":")" + ip_ + R"(","nod_port":")" +
                std::to_string(43000 + v) + R"(","nod_ssid":"e)" + n + R"("},)" +
                (load.empty() ? noPause : load) + "," +
                R"({"type":4,"t_sys_if":[{"if_key":"lo","if_type":"0","if_attr":"v)" + n +
                R"("}]},{"type":8,"nod_name":"agent )" + n + R"("},)" +
                R"({"type":16,"ip_exception":"192.0.2.)" + std::to_string(v % 250) + R"("}])");
    Publish(state_ + "/config/monit_endpoint.json", EndpointText(v, dbIp));
}

void FaultWorld::SetFaults(const std::string& json) {
    Publish(state_ + "/faults.json", json);
}

void FaultWorld::QueueCommand(int cmdType, const std::string& reqTime) {
    char name[32];
    std::snprintf(name, sizeof name, "/commands/%05d.json", ++commands_);
    Publish(state_ + name, R"([{"nod_id":11,"cmd_type":)" + std::to_string(cmdType) +
                               R"(,"req_time":")" + reqTime + R"("}])");
}

bool FaultWorld::StartCenter(const std::string& prefix) {
    StopCenter();
    const std::string ready = root_->Path("dc.ready");
    ::unlink(ready.c_str());
    center_ = root_->Start(
        "orv-dcenter",
        {"--listen", ip_ + ":43777", "--state", state_, "--cert",
         Etc() + "/" + prefix + "server.pem", "--key", Etc() + "/" + prefix + "server.key",
         "--client-ca", Etc() + "/ca.pem", "--log", state_ + "/requests.log", "--ready", ready});
    return Await([&] { return !Slurp(ready).empty(); }, 20s);
}

void FaultWorld::StopCenter() {
    if (center_.Pid() <= 0)
        return;
    center_.Signal(SIGTERM);
    center_.Wait(10s);
    center_ = orvtest::Child();
}

bool FaultWorld::StartSink(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--listen", ip_ + ":43779"};
    all.insert(all.end(), args.begin(), args.end());
    sink_ = root_->Start("orv-engine-sink", all);
    return Await([&] { return sink_.ErrSoFar().find("listening") != std::string::npos; }, 20s);
}

orvtest::ProcResult FaultWorld::StopSink(int sig) {
    if (sink_.Pid() <= 0)
        return {};
    sink_.Signal(SIGCONT);
    sink_.Signal(sig);
    orvtest::ProcResult r = sink_.Wait(10s);
    sink_ = orvtest::Child();
    return r;
}

void FaultWorld::StartAgent(const std::vector<std::string>& args) {
    agent_ = root_->Start("pellorn", args);
}

orvtest::ProcResult FaultWorld::StopAgent(int sig, std::chrono::milliseconds limit) {
    agent_.Signal(sig);
    orvtest::ProcResult r = agent_.Wait(limit);
    agent_ = orvtest::Child();
    return r;
}

long FaultWorld::AgentKb(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(agent_.Pid()) + "/status");
    const std::string want = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(want, 0) == 0)
            return std::strtol(line.c_str() + want.size(), nullptr, 10);
    return -1;
}

void FaultWorld::ResetAgentPeak() const {
    std::ofstream("/proc/" + std::to_string(agent_.Pid()) + "/clear_refs") << "5";
}

std::vector<std::string> FaultWorld::Requests(const std::string& action) const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(state_ + "/requests.log"));
    for (std::string line; std::getline(in, line);) {
        halden_orvane::JDocument d;
        if (d.Parse(line) && d.Value("action") == action)
            out.push_back(d["form"].Value("data"));
    }
    return out;
}

std::string FaultWorld::CommandAnswer(const std::string& reqTime) const {
    for (const std::string& data : Requests("setcmdrsp")) {
        halden_orvane::JDocument d;
        if (d.Parse(data) && d.Value("datetime") == reqTime)
            return data;
    }
    return "";
}

std::string FaultWorld::Cfg(const char* section, const char* key) const {
    return usap_get_value(root_->ConfigFile().c_str(), section, key, "<absent>");
}

}  // namespace faulttest
