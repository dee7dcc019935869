#include "pktcap/spc_capture_task.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "pellorn.h"
#include "pktcap/CaptureDevice.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap/spc_upload_task.h"
#include "utilif/JDocument.h"
#include "utilif/NetIf.h"
#include "utilif/Path.h"
#include "utilif/dpcap.h"

namespace {

constexpr int64_t kWakeAfterUs = 500000;

// The coarse clock is read once per replayed frame: its few milliseconds of resolution
// are plenty for the wake-up rule, at a fraction of the precise clock's cost.
int64_t NowUs(clockid_t clock = CLOCK_MONOTONIC_COARSE) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t RecordUs(const _PktBuf* record) {
    return static_cast<int64_t>(record->tsSec) * 1000000 + record->tsUsec;
}

}  // namespace

AgentPktcapTask::AgentPktcapTask(CaptureDevice* device, bool live,
                                 halden_orvane::TaskManager* manager)
    : Task("PacketCapture", 1, true, manager), m_device(device), m_live(live) {}

AgentPktcapTask::~AgentPktcapTask() {
    // The device (and so its ring) lives as long as the task: the upload thread may
    // still be draining the ring after this task's capture loop has ended.
    if (!m_device)
        return;
    m_device->Close();
    delete m_device;
}

bool AgentPktcapTask::Init() {
    m_bytes = 0;
    m_threshold = m_device && m_device->Ring() ? orv_ring_capacity(m_device->Ring()) / 2 : 0;
    m_lastWakeUs = NowUs(m_live ? CLOCK_REALTIME : CLOCK_MONOTONIC_COARSE);
    m_captureEnded.store(false, std::memory_order_release);
    return m_device != nullptr;
}

void AgentPktcapTask::Run() {
    m_device->Capture(&AgentPktcapTask::PacketHandler, this);
    // The last frames of a file would otherwise wait for the upload task's next 3-second
    // round: no further frame comes to pass the wake-up rule.
    if (m_bytes > 0 && g_PktupdTask)
        g_PktupdTask->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
    m_captureEnded.store(true, std::memory_order_release);
    // Here rather than when the task is deleted, so that the devices of a stop close
    // side by side instead of one after another.
    m_device->CloseSource();
    // A finished replay stays in the group, so the capture keeps counting as running.
    if (!m_live)
        while (Sleep(1000)) {
        }
}

void AgentPktcapTask::Stop() {
    if (m_device)
        m_device->Break();
    Task::Stop();
}

void AgentPktcapTask::PacketHandler(_PktBuf* record, void* user) {
    auto* self = static_cast<AgentPktcapTask*>(user);
    self->m_bytes += record->len;
    // Live frames carry the time they arrived, which spares a clock read per frame; a
    // replayed file's times are not the time now.
    const int64_t now = self->m_live ? RecordUs(record) : NowUs();
    if (now < self->m_lastWakeUs)
        self->m_lastWakeUs = now;  // the wall clock was set back
    if (self->m_bytes < self->m_threshold && now - self->m_lastWakeUs < kWakeAfterUs)
        return;
    self->m_bytes = 0;
    self->m_lastWakeUs = now;
    if (g_PktupdTask)
        g_PktupdTask->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
}

// The capture filter of AgentPktcap (declared with the capture control).

using halden_orvane::IpAddress;
using halden_orvane::IpEndPoint;

namespace {

const char* const kLoopbackTermV6 = "(net 127 or net 169.254 or host ::1 or net fe80::/64)";
const char* const kLoopbackTermV4 = "(net 127 or net 169.254)";

bool FamilyAllowed(const IpAddress& a, bool ipv6) {
    return a.IsV4() || (ipv6 && a.IsV6());
}

std::string Trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool AgentPktcap::Ipv6Supported() {
    if (!dpcap_loaded())
        return false;
    bpf_program prog{};
    if (dpcap().pcap_compile_nopcap(65535, DLT_EN10MB, &prog, "host ::1", 1, 0) != 0)
        return false;
    dpcap().pcap_freecode(&prog);
    return true;
}

bool AgentPktcap::ReadMonitEndpoints(const std::string& path, std::vector<MONIT_ADDRESS>& out) {
    out.clear();
    halden_orvane::JDocument doc;
    if (!halden_orvane::Path::Exists(path) || !doc.ParseFile(path) || !doc.IsArray())
        return false;
    for (halden_orvane::JNode::Iterator it(doc); it.Next();) {
        if (!it->IsObject())
            continue;
        const std::string ip = it->Value("ip");
        // Only an absent port means every port. One that is there but no port number is
        // refused with its endpoint: read as 0 it would take the whole host, and a port
        // libpcap cannot compile would make every device refuse the filter.
        const halden_orvane::JNode portNode = (*it)["port"];
        constexpr int64_t kNoNumber = INT64_MIN;
        const int64_t port = portNode.IsValid() ? portNode.AsI64(kNoNumber) : 0;
        if (port < 0 || port > 65535) {
            LOG_MAIN(halden_orvane::LOG_WARN,
                     "monitored endpoint %s has an invalid port %.64s, ignored", ip.c_str(),
                     portNode.ToString(false).c_str());
            continue;
        }
        MONIT_ADDRESS m;
        m.ip.Parse(ip.c_str());
        m.ports.insert(static_cast<int>(port));
        out.push_back(std::move(m));
    }
    return true;
}

bool AgentPktcap::BuildPktFilter(const PKT_FILTER_SOURCE& src, std::string& text) {
    text = "tcp";

    std::set<IpAddress> exceptions;
    std::string piece;
    for (size_t pos = 0; pos <= src.ipException.size();) {
        size_t comma = src.ipException.find(',', pos);
        if (comma == std::string::npos)
            comma = src.ipException.size();
        piece = Trim(src.ipException.substr(pos, comma - pos));
        if (!piece.empty())
            exceptions.insert(IpAddress(piece));
        pos = comma + 1;
    }
    std::erase_if(exceptions, [&](const IpAddress& a) { return !FamilyAllowed(a, src.ipv6); });
    if (!exceptions.empty()) {
        std::string part;
        for (const IpAddress& a : exceptions)
            part += (part.empty() ? "not host " : " and not host ") + a.ToString();
        text += " and (" + part + ")";
    }

    const std::string loopbackTerm = src.ipv6 ? kLoopbackTermV6 : kLoopbackTermV4;
    std::map<std::string, std::set<int>> hosts;
    // Whether some term takes the upload connection to the engine.
    bool takesUpload = false;
    const IpAddress& engine = src.engine.Address();
    const int dataPort = src.engine.Port();
    const bool engineKnown =
        FamilyAllowed(engine, src.ipv6) && dataPort > 0 && !exceptions.count(engine);
    for (const MONIT_ADDRESS& m : src.endpoints) {
        if (exceptions.count(m.ip) || !FamilyAllowed(m.ip, src.ipv6))
            continue;
        hosts["host " + m.ip.ToString()].insert(m.ports.begin(), m.ports.end());
        const bool local =
            std::find(src.localAddrs.begin(), src.localAddrs.end(), m.ip) != src.localAddrs.end();
        if (local)
            hosts[loopbackTerm].insert(m.ports.begin(), m.ports.end());
        // The upload runs from one of this host's addresses and a port the system picks
        // to the engine's data port: the engine's host term, a local endpoint's host term
        // (source side) or its loopback term (when the engine sits on loopback or
        // link-local) may take it whatever their ports, since the source port may be one
        // of theirs. That port is not known when the filter is built (and changes with a
        // reconnect), so the exclusion names the connection by the engine's end.
        if (engineKnown && (local || m.ip == engine))
            takesUpload = true;
    }
    if (hosts.empty())
        return false;

    text += " and (";
    for (const auto& [term, ports] : hosts) {
        auto first = ports.lower_bound(0);
        if (first != ports.end() && *first == 0) {
            text += term + " or ";
            continue;
        }
        std::string list;
        for (int p : ports)
            list += (list.empty() ? "port " : " or port ") + std::to_string(p);
        text += "(" + term + " and (" + list + ")) or ";
    }
    text.resize(text.size() - 4);
    text += ")";
    if (takesUpload)
        text +=
            " and not (host " + engine.ToString() + " and port " + std::to_string(dataPort) + ")";
    return true;
}

bool AgentPktcap::MakePktFilter(std::string& text) {
    PKT_FILTER_SOURCE src;
    src.ipv6 = Ipv6Supported();
    if (!src.ipv6)
        LOG_BOOT(halden_orvane::LOG_INFO,
                 "the platform don't support ipv6 protocol, all ipv6 monitor objects and ip "
                 "exceptions ignored");
    src.ipException = AgentCfgGet(cfg::ServicesIpException);
    halden_orvane::NetIf::LocalAddresses(src.localAddrs, 0, true);
    ReadMonitEndpoints(halden_orvane::Path::Combine({AgentEtcPath(), "monit_endpoint.json"}),
                       src.endpoints);
    src.engine = IpEndPoint(g_EngineNodeInfo.ip, static_cast<uint16_t>(g_EngineNodeInfo.dataPort));
    return BuildPktFilter(src, text);
}
