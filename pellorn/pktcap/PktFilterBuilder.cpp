#include "pktcap/PktFilterBuilder.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "AgentLog.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "utilif/JDocument.h"
#include "utilif/NetIf.h"
#include "utilif/Path.h"
#include "utilif/dpcap.h"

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

bool PktFilterBuilder::Ipv6Supported() {
    if (!dpcap_loaded())
        return false;
    bpf_program prog{};
    if (dpcap().pcap_compile_nopcap(65535, DLT_EN10MB, &prog, "host ::1", 1, 0) != 0)
        return false;
    dpcap().pcap_freecode(&prog);
    return true;
}

bool PktFilterBuilder::ReadMonitEndpoints(const std::string& path,
                                          std::vector<MONIT_ADDRESS>& out) {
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

bool PktFilterBuilder::Build(const PKT_FILTER_SOURCE& src, std::string& text) {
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

PKT_FILTER_SOURCE PktFilterBuilder::Collect(const IpEndPoint& engine) {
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
    src.engine = engine;
    return src;
}
