#include "road_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "AgentLog.h"
#include "agent_event.pb.h"
#include "pktcap/spc_misc_task.h"
#include "tests/support/Prerequisite.h"
#include "utilif/dpcap.h"

extern char** environ;

namespace roadtest {

namespace {
struct PcapFileHeader {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t major = 2, minor = 4;
    int32_t zone = 0;
    uint32_t sigfigs = 0, snaplen = 65535, linkType = 1;
};
struct PcapRecord {
    uint32_t sec, usec, incl, orig;
};
}  // namespace

void WritePcap(const std::string& path, int linkType, const std::vector<Frame>& frames) {
    std::ofstream f(path, std::ios::binary);
    PcapFileHeader h;
    h.linkType = static_cast<uint32_t>(linkType);
    f.write(reinterpret_cast<const char*>(&h), sizeof h);
    for (const Frame& fr : frames) {
        const uint32_t n = static_cast<uint32_t>(fr.data.size());
        PcapRecord r{fr.sec, fr.usec, n, fr.wireLen ? fr.wireLen : n};
        f.write(reinterpret_cast<const char*>(&r), sizeof r);
        f.write(fr.data.data(), n);
    }
}

bool ReadPcap(const std::string& path, int& linkType, std::vector<Frame>& frames) {
    std::ifstream f(path, std::ios::binary);
    PcapFileHeader h;
    if (!f.read(reinterpret_cast<char*>(&h), sizeof h) || h.magic != 0xa1b2c3d4)
        return false;
    linkType = static_cast<int>(h.linkType);
    frames.clear();
    PcapRecord r;
    while (f.read(reinterpret_cast<char*>(&r), sizeof r)) {
        Frame fr;
        fr.sec = r.sec;
        fr.usec = r.usec;
        fr.wireLen = r.orig;
        fr.data.resize(r.incl);
        if (!f.read(fr.data.data(), r.incl))
            return false;
        frames.push_back(std::move(fr));
    }
    return true;
}

std::vector<Frame> FilterWithLibpcap(const std::string& path, const char* filter) {
    std::vector<Frame> out;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = dpcap().pcap_open_offline(path.c_str(), err);
    if (!p)
        return out;
    bpf_program prog;
    if (dpcap().pcap_compile(p, &prog, filter, 1, PCAP_NETMASK_UNKNOWN) == 0) {
        dpcap().pcap_setfilter(p, &prog);
        dpcap().pcap_freecode(&prog);
        pcap_pkthdr* hdr;
        const u_char* bytes;
        while (dpcap().pcap_next_ex(p, &hdr, &bytes) == 1) {
            Frame fr;
            fr.sec = static_cast<uint32_t>(hdr->ts.tv_sec);
            fr.usec = static_cast<uint32_t>(hdr->ts.tv_usec);
            fr.data.assign(reinterpret_cast<const char*>(bytes), hdr->caplen);
            out.push_back(std::move(fr));
        }
    }
    dpcap().pcap_close(p);
    return out;
}

std::string FramePayload(uint32_t id, const std::string& data, bool complete) {
    EventPacketFrameV1 m;
    m.set_pktid(id);
    m.set_pkttime(1700000000 + id);
    m.set_pktusec(id % 1000000);
    if (complete)
        m.set_linktype(1);
    m.set_pktdata(data);
    return m.SerializePartialAsString();
}

std::string TcpFrame(uint16_t srcPort, uint16_t dstPort, size_t payload, uint32_t seed) {
    std::string f(14 + 20 + 20 + payload, '\0');
    auto* b = reinterpret_cast<unsigned char*>(f.data());
    const unsigned char macs[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
    memcpy(b, macs, 12);
    b[12] = 0x08;  // IPv4
    unsigned char* ip = b + 14;
    const size_t ipLen = std::min<size_t>(20 + 20 + payload, 65535);
    ip[0] = 0x45;
    ip[2] = static_cast<unsigned char>(ipLen >> 8);
    ip[3] = static_cast<unsigned char>(ipLen);
    ip[8] = 64;
    ip[9] = 6;  // TCP
    const unsigned char addrs[8] = {10, 0, 0, 7, 10, 0, 0, 5};
    memcpy(ip + 12, addrs, 8);
    unsigned char* tcp = ip + 20;
    tcp[0] = static_cast<unsigned char>(srcPort >> 8);
    tcp[1] = static_cast<unsigned char>(srcPort);
    tcp[2] = static_cast<unsigned char>(dstPort >> 8);
    tcp[3] = static_cast<unsigned char>(dstPort);
    tcp[12] = 0x50;
    tcp[13] = 0x18;
    for (size_t i = 0; i < payload; ++i)
        tcp[20 + i] = static_cast<unsigned char>(seed + i * 7);
    return f;
}

bool LoadPcap() {
    return dpcap_loaded() || dpcap_init("libpcap.so.1") || dpcap_init("libpcap.so");
}

void OpenLoggers(const std::string& dir) {
    CloseLoggers();
    g_logger = log_create();
    log_open(g_logger, (dir + "/main.log").c_str(), halden_orvane::LOG_DEBUG, 0, 0);
    g_bootLogger = log_create();
    log_open(g_bootLogger, (dir + "/boot.log").c_str(), halden_orvane::LOG_DEBUG, 0, 0);
    OrvCoreSetLogger(g_logger);
}

void PcapTest::SetUp() {
    if (!LoadPcap())
        ORV_SKIP_MISSING() << "libpcap is not installed";
    OpenLoggers(dir.Path());
    g_PerfData.Reset();
}

void PcapTest::TearDown() {
    CloseLoggers();
}

void CloseLoggers() {
    OrvCoreSetLogger(nullptr);
    for (Logger** l : {&g_logger, &g_bootLogger}) {
        if (*l)
            log_destroy(*l);
        *l = nullptr;
    }
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/orv-road-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

Sink::Sink(const TempDir& dir, const std::string& addr, const std::vector<std::string>& args) {
    static int serial = 0;
    const std::string tag = dir.File("sink" + std::to_string(++serial));
    const std::string ready = tag + ".ready";
    out_ = tag + ".out";
    err_ = tag + ".err";
    const std::string prog = std::string(ORV_BUILD_DIR) + "/bin/orv-engine-sink";
    std::vector<std::string> argv = {prog, "--listen", addr, "--ready-file", ready};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, cargv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
        const std::string text = ReadText(ready);
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            port_ = atoi(text.c_str() + colon + 1);
            break;
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Sink::~Sink() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Sink::Signal(int sig) {
    if (pid_ <= 0)
        return;
    kill(pid_, sig);
    if (sig == SIGKILL) {
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::string Sink::Finish(int limitMs) {
    for (int waited = 0; pid_ > 0; waited += 10) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        if (waited == limitMs)
            kill(pid_, SIGTERM);
        if (waited == limitMs + 5000)
            kill(pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = ReadText(out_);
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

std::string Sink::Stderr() const {
    return ReadText(err_);
}

long long Sink::Field(const std::string& json, const char* name) {
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = json.find(key);
    return at == std::string::npos ? -1 : atoll(json.c_str() + at + key.size());
}

Peer EngineAt(const char* host, int port, int chan, const char* ssid) {
    Peer p;
    p.local.ssid = ssid;
    p.engine.ip = halden_orvane::IpAddress(host);
    p.engine.port = 43777;
    p.engine.dataPort = static_cast<unsigned>(port);
    p.engine.dataChan = chan;
    return p;
}

}  // namespace roadtest
