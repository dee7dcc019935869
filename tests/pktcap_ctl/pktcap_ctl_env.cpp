#include "pktcap_ctl_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AgentLog.h"
#include "AgentSettings.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "pktcap/spc_pktcap.h"
#include "platform/PcapDiscovery.h"
#include "tests/support/Prerequisite.h"
#include "utilif/ConfigStore.h"
#include "utilif/IpEndPoint.h"
#include "utilif/dpcap.h"

namespace fs = std::filesystem;

namespace pktcap_ctl {

namespace {

const char* const kRootEnv = "PKTCAP_CTL_ROOT";

void LinkOrCopy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Builds {tmp}/app/bin/<this program> and {tmp}/lib/<build libraries> (test programs
// find their libraries two levels up), runs the program from there and returns its
// exit status.
int RunFromTempRoot(char** argv) {
    char tmpl[] = "/tmp/pktcap_ctl.XXXXXX";
    const fs::path tmp = mkdtemp(tmpl);
    const fs::path app = tmp / "app";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    fs::create_directories(app / "bin");
    fs::create_directories(app / "etc");
    fs::create_directories(tmp / "lib");
    LinkOrCopy(self, app / "bin" / self.filename());
    for (const auto& e : fs::directory_iterator(fs::path(ORV_BUILD_DIR) / "lib"))
        if (e.is_regular_file())
            LinkOrCopy(e.path(), tmp / "lib" / e.path().filename());
    setenv(kRootEnv, app.c_str(), 1);
    const std::string exe = (app / "bin" / self.filename()).string();
    pid_t pid = fork();
    if (pid == 0) {
        argv[0] = const_cast<char*>(exe.c_str());
        execv(exe.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove_all(tmp);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string LogPath() {
    return Root::Dir() + "/test.log";
}

}  // namespace

bool LoadPcap() {
    if (dpcap_loaded())
        return true;
    const std::string path = AppGetPcapPath();
    return !path.empty() && dpcap_init(path.c_str());
}

const std::string& Root::Dir() {
    static const std::string dir = getenv(kRootEnv) ? getenv(kRootEnv) : "";
    return dir;
}

void Root::Reset() {
    for (Logger** l : {&g_logger, &g_bootLogger}) {
        log_destroy(*l);
        *l = nullptr;
    }
    fs::remove(AgentConfigFile());
    fs::remove(Dir() + "/etc/monit_endpoint.json");
    fs::remove(LogPath());
    fs::remove_all(AgentSpoolPath());  // frames one test left for the engine are not the next's
    g_logger = log_create();
    log_open(g_logger, LogPath().c_str(), 7, 0, 0);
    g_bootLogger = log_create();
    log_open(g_bootLogger, LogPath().c_str(), 7, 0, 0);
}

void Root::Set(const char* section, const char* key, const std::string& value) {
    ASSERT_EQ(usap_set_param_value(AgentConfigFile().c_str(), section, key, value.c_str()), 0);
}

void Root::WriteEndpoints(const std::string& json) {
    std::ofstream(Dir() + "/etc/monit_endpoint.json") << json;
}

std::string Root::Log() {
    std::ifstream in(LogPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool CompilesWithLibpcap(const std::string& filter, std::string* error) {
    pcap_t* p = pcap_open_dead(DLT_EN10MB, 65535);
    bpf_program prog{};
    const bool ok = pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (ok)
        pcap_freecode(&prog);
    else if (error)
        *error = pcap_geterr(p);
    pcap_close(p);
    return ok;
}

bool EnterPrivateNetns(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root for a network namespace and live capture";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    if (system("ip link set lo up") != 0) {
        *why = "ip link set lo up failed";
        return false;
    }
    return true;
}

void ConfigureStart(const std::string& engine, const std::vector<std::string>& ifs) {
    halden_orvane::IpEndPoint ep;
    ASSERT_TRUE(ep.Assign(engine.c_str(), 0)) << engine;
    Root::Set(cfg::EngineHost.section, cfg::EngineHost.key, ep.Address().ToString());
    Root::Set(cfg::EngineDataPort.section, cfg::EngineDataPort.key, std::to_string(ep.Port()));
    Root::Set(cfg::MonitIfCount.section, cfg::MonitIfCount.key, std::to_string(ifs.size()));
    for (size_t i = 0; i < ifs.size(); ++i) {
        char key[32];
        snprintf(key, sizeof key, cfg::kMonitIfKeyFmt, static_cast<unsigned>(i));
        Root::Set(cfg::kMonitIf, key, ifs[i]);
    }
    g_CaptureSource = CAPTURE_SOURCE_CONFIG;
}

Frames PcapFrames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string d = ss.str();
    Frames out;
    for (size_t pos = 24; pos + 16 <= d.size();) {
        uint32_t incl;
        memcpy(&incl, d.data() + pos + 8, 4);
        if (pos + 16 + incl > d.size())
            break;
        out.push_back(d.substr(pos + 16, incl));
        pos += 16 + incl;
    }
    return out;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

uint64_t RxPackets(const std::string& ifname) {
    std::ifstream in("/proc/self/net/dev");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const size_t from = line.find_first_not_of(' ');
        unsigned long long bytes = 0, packets = 0;
        if (line.compare(from, colon - from, ifname) == 0 &&
            sscanf(line.c_str() + colon + 1, "%llu %llu", &bytes, &packets) == 2)
            return packets;
    }
    return 0;
}

void NetnsTest::Prepare(const char* links) {
    ok_ = EnterPrivateNetns(&why_) && system(links) == 0;
    if (why_.empty() && !ok_)
        why_ = std::string("cannot make the links: ") + links;
}

void NetnsTest::SetUp() {
    if (!ok_)
        ORV_SKIP_MISSING() << why_;
    if (!LoadPcap())
        ORV_SKIP_MISSING() << "libpcap not found";
    Root::Reset();
}

void NetnsTest::TearDown() {
    PktcapStop();
}

}  // namespace pktcap_ctl

int main(int argc, char** argv) {
    if (!getenv(pktcap_ctl::kRootEnv))
        return pktcap_ctl::RunFromTempRoot(argv);
    testing::InitGoogleTest(&argc, argv);
    pktcap_ctl::Root::Reset();
    return RUN_ALL_TESTS();
}
