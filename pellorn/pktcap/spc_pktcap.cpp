#include "pktcap/spc_pktcap.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "pellorn.h"
#include "pktcap/PcapDevice.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_upload_task.h"
#include "utilif/ConfigStore.h"
#include "utilif/HostId.h"
#include "utilif/JDocument.h"
#include "utilif/Path.h"
#include "utilif/dpcap.h"

using halden_orvane::IpAddress;
using halden_orvane::IpEndPoint;
using halden_orvane::TaskManager;

std::mutex g_PktCtrMtx;
TaskManager* g_MgrPcap = nullptr;
AgentMiscTask* g_DaemonTask = nullptr;
AgentPktupdTask* g_PktupdTask = nullptr;
AgentPktcap* g_PktCap = nullptr;
halden_orvane::NODE_INFO g_LocalNodeInfo;
halden_orvane::MGMT_NODE_INFO g_EngineNodeInfo;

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

// A term's ports take every connection that uses the port (or every port when 0).
bool PortsTake(const std::set<int>& ports, int port) {
    auto it = ports.lower_bound(0);
    return (it != ports.end() && *it == 0) || ports.count(port) != 0;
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
        const int64_t port = it->ValueI64("port", 0);
        // A port libpcap cannot compile would make every device refuse the filter.
        if (port < 0 || port > 65535) {
            LOG_MAIN(halden_orvane::LOG_WARN,
                     "monitored endpoint %s has an invalid port %lld, ignored", ip.c_str(),
                     static_cast<long long>(port));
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
        // The upload runs from one of this host's addresses to the engine's data port: the
        // engine's host term takes it, and so does a local endpoint's host term (source
        // side) or its loopback term (when the engine sits on loopback or link-local).
        if (engineKnown && PortsTake(m.ports, dataPort) && (m.ip == engine || local))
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
    IpAddress::LocalAddresses(src.localAddrs, 0, true);
    ReadMonitEndpoints(halden_orvane::Path::Combine({AgentEtcPath(), "monit_endpoint.json"}),
                       src.endpoints);
    src.engine = IpEndPoint(g_EngineNodeInfo.ip, static_cast<uint16_t>(g_EngineNodeInfo.dataPort));
    return BuildPktFilter(src, text);
}

AgentPktcap::~AgentPktcap() {
    Term();
}

void AgentPktcap::Term() {
    m_tasks.clear();
    m_monIfs.clear();
    m_allIfs.clear();
}

void AgentPktcap::MonitorByConfig() {
    const int n = AgentCfgGet(cfg::MonitIfCount);
    for (int i = 0; i < n; ++i) {
        char key[32];
        snprintf(key, sizeof(key), cfg::kMonitIfKeyFmt, static_cast<unsigned>(i));
        const std::string id = usap_get_value(AgentConfigFile().c_str(), cfg::kMonitIf, key, "");
        if (const MonIf* m = m_allIfs.FindById(id.c_str()))
            m_monIfs.push_back(*m);
    }
}

void AgentPktcap::MonitorByName(const char* name) {
    if (const MonIf* m = m_allIfs.FindById(name))
        m_monIfs.push_back(*m);
}

AgentPktcapTask* AgentPktcap::CreateTask(CaptureDevice* device, bool live, TaskManager* manager) {
    auto* task = new AgentPktcapTask(device, live, manager);
    m_tasks.push_back(task);
    return task;
}

bool AgentPktcap::Init(uint64_t bufferSize, TaskManager* manager) {
    LOG_MAIN(halden_orvane::LOG_INFO, "Finding Interfaces for Monitoring...");
    if (MonIf::GetAll(m_allIfs) == 0) {
        LOG_MAIN(halden_orvane::LOG_ERROR, "No interfaces(UP) for running");
        return false;
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "found %s", m_allIfs.ToString().c_str());

    m_monIfs.clear();
    if (g_CaptureSource == CAPTURE_SOURCE_CONFIG)
        MonitorByConfig();
    else if (g_CaptureSource == CAPTURE_SOURCE_INTERFACE)
        MonitorByName(g_CaptureSourceName);

    m_tasks.clear();
    std::string filter;
    if (!MakePktFilter(filter)) {
        LOG_MAIN(halden_orvane::LOG_WARN,
                 "None database or midware server(s) selected to be monitered, needn't starting "
                 "capture task");
    } else {
        if (g_CaptureSource == CAPTURE_SOURCE_FILE) {
            CreateTask(new PcapDevice(g_CaptureSourceName, g_FileReplaySpeed), false, manager);
        } else {
            for (const MonIf& m : m_monIfs)
                CreateTask(new PcapDevice(m), true, manager);
        }
        if (m_tasks.empty())
            LOG_MAIN(halden_orvane::LOG_WARN, "None interface be set to monitor");
    }
    if (m_tasks.empty())
        return true;

    LOG_MAIN(halden_orvane::LOG_INFO, "Monitoring %s", m_monIfs.ToString().c_str());
    LOG_MAIN(halden_orvane::LOG_INFO, "Open capture device, buffer size: %.1f MB, filter:\n%s",
             static_cast<double>(bufferSize) / (1024.0 * 1024.0), filter.c_str());
    const uint64_t share = bufferSize / m_tasks.size();
    for (AgentPktcapTask* task : m_tasks) {
        CaptureDevice* dev = task->Device();
        LOG_MAIN(halden_orvane::LOG_INFO, "capture device: %s", dev->Interface().name.c_str());
        if (!dev->Open(filter.c_str(), share))
            return false;
        g_PerfData.ringCapacity.Add(orv_ring_capacity(dev->Ring()));
    }
    return true;
}

namespace {

// The node records of this start, from the configuration file.
void ReadNodeRecords() {
    using namespace halden_orvane;
    g_LocalNodeInfo = NODE_INFO();
    g_LocalNodeInfo.id = static_cast<unsigned>(AgentCfgGet(cfg::LocalId));
    g_LocalNodeInfo.name = AgentCfgGet(cfg::LocalName);
    g_LocalNodeInfo.ssid = AgentGetSsid();
    g_LocalNodeInfo.role = static_cast<NODE_ROLE>(AgentCfgGet(cfg::LocalRole));

    g_EngineNodeInfo = MGMT_NODE_INFO();
    g_EngineNodeInfo.id = static_cast<unsigned>(AgentCfgGet(cfg::EngineId));
    g_EngineNodeInfo.name = AgentCfgGet(cfg::EngineName);
    g_EngineNodeInfo.role = static_cast<NODE_ROLE>(AgentCfgGet(cfg::EngineRole));
    g_EngineNodeInfo.ip = IpAddress(AgentCfgGet(cfg::EngineHost));
    g_EngineNodeInfo.port = static_cast<unsigned>(AgentCfgGet(cfg::EnginePort));
    g_EngineNodeInfo.dataPort = static_cast<unsigned>(AgentCfgGet(cfg::EngineDataPort));
    g_EngineNodeInfo.ssid = AgentCfgGet(cfg::EngineSsid);
    g_EngineNodeInfo.dataChan = AgentCfgGet(cfg::EngineChan);
}

}  // namespace

int PktcapStart() {
    std::lock_guard<std::mutex> lk(g_PktCtrMtx);
    if (g_MgrPcap) {
        LOG_MAIN(halden_orvane::LOG_ERROR,
                 "packet capture modules is still running or not cleaned up, you must call "
                 "PktcapStop first before restarting it");
        return PKTCAP_ALREADY_STARTED;
    }
    ReadNodeRecords();
    // A data port beyond 16 bits cannot be connected to; the node client would wrap it.
    const bool valid = g_EngineNodeInfo.ip.IsValid() && g_EngineNodeInfo.dataPort > 0 &&
                       g_EngineNodeInfo.dataPort <= 65535;
    g_EngineNodeInfo.registered = valid;
    if (!valid) {
        LOG_MAIN(halden_orvane::LOG_ERROR, "invalid upper engine node:\n%s",
                 halden_orvane::ToString(g_EngineNodeInfo).c_str());
        return PKTCAP_BAD_ENGINE;
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "upper engine node:\n%s",
             halden_orvane::ToString(g_EngineNodeInfo).c_str());

    LOG_MAIN(halden_orvane::LOG_INFO, "starting capture modules...");
    g_MgrPcap = new TaskManager();
    g_DaemonTask = new AgentMiscTask(g_MgrPcap);
    g_PktupdTask = new AgentPktupdTask(g_MgrPcap);
    g_PktCap = new AgentPktcap();
    if (!g_PktCap->Init(33554432, g_MgrPcap)) {
        LOG_MAIN(halden_orvane::LOG_ERROR, "packet capture module initialization failed");
        return PKTCAP_FAILED;
    }
    if (!g_MgrPcap->Start()) {
        LOG_MAIN(halden_orvane::LOG_ERROR, "starting capture modules failed, exit");
        return PKTCAP_FAILED;
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "starting capture modules completed");
    usap_set_value_i64(AgentConfigFile().c_str(), cfg::RuntimeStartTime.section,
                       cfg::RuntimeStartTime.key, static_cast<long long>(time(nullptr)));
    return PKTCAP_OK;
}

int PktcapStop() {
    std::lock_guard<std::mutex> lk(g_PktCtrMtx);
    LOG_MAIN(halden_orvane::LOG_INFO, "stopping capture modules...");
    if (g_MgrPcap) {
        g_MgrPcap->Stop(5);
        // The manager deletes its tasks, among them g_DaemonTask and g_PktupdTask.
        delete g_MgrPcap;
        g_MgrPcap = nullptr;
    }
    LOG_MAIN(halden_orvane::LOG_INFO, "stopping capture modules completed");
    if (g_PktCap) {
        g_PktCap->Term();
        delete g_PktCap;
        g_PktCap = nullptr;
    }
    g_DaemonTask = nullptr;
    g_PktupdTask = nullptr;
    return 0;
}

int PktcapStatus() {
    std::lock_guard<std::mutex> lk(g_PktCtrMtx);
    if (!g_MgrPcap)
        return PKTCAP_STOPPED;
    halden_orvane::TASK_STATUS st;
    g_MgrPcap->GetStatus(st);
    return st.State() == 1 ? PKTCAP_RUNNING : PKTCAP_STOPPED;
}

int PktcapReload() {
    PktcapStop();
    return PktcapStart();
}
