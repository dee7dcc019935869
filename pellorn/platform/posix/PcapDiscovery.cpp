// Where the pcap library and the loopback device are on a system without a registry:
// the dynamic loader's own search and the interface list.
#include <cstdlib>

#include "AgentLog.h"
#include "platform/PcapDiscovery.h"
#include "utilif/DynLib.h"
#include "utilif/NetIf.h"

std::string npcap_loopback() {
    halden_orvane::NetIfList list;
    if (!halden_orvane::NetIf::Get(list, true))
        return {};
    for (const halden_orvane::NetIf& n : list)
        if (n.loopback)
            return n.name;
    return {};
}

std::string npcap_find() {
    if (npcap_loopback().empty())
        LOG_BOOT(halden_orvane::LOG_WARN,
                 "can not found loopback interface, loopback interface capturing disabled");
    // An empty value is no path: it counts as unset.
    if (const char* forced = getenv("ORV_PCAP_LIBRARY"); forced && *forced) {
        LOG_BOOT(halden_orvane::LOG_INFO, "try load libpcap from ORV_PCAP_LIBRARY, path: %s",
                 forced);
        return forced;
    }
    // Runtime sonames first: upstream's, then Debian's (its runtime package ships no
    // libpcap.so.1), and the development link only when neither is there.
    for (const char* name : {"libpcap.so.1", "libpcap.so.0.8", "libpcap.so"}) {
        std::string path = halden_orvane::DynLib::Resolve(name);
        if (!path.empty()) {
            LOG_BOOT(halden_orvane::LOG_INFO, "try load libpcap, path: %s", path.c_str());
            return path;
        }
    }
    return {};
}

std::string AppGetPcapPath() {
    return npcap_find();
}
