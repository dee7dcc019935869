// Where the pcap library and the loopback device are on a system without a registry:
// the dynamic loader's own search and the interface list.
#include <dlfcn.h>
#include <ifaddrs.h>
#include <link.h>
#include <net/if.h>

#include <cstdlib>

#include "pellorn.h"
#include "platform/PcapDiscovery.h"

std::string npcap_loopback() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string name;
    for (struct ifaddrs* a = list; a && name.empty(); a = a->ifa_next)
        if (a->ifa_name && (a->ifa_flags & IFF_LOOPBACK))
            name = a->ifa_name;
    freeifaddrs(list);
    return name;
}

namespace {
// Resolves a library name through the dynamic loader's own search and returns the
// file it found.
std::string ResolveLibrary(const char* name) {
    void* h = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (!h)
        return {};
    std::string path;
    struct link_map* map = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        path = map->l_name;
    dlclose(h);
    return path;
}
}  // namespace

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
        std::string path = ResolveLibrary(name);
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
