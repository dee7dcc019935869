#include "utilif/NetIf.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <map>

namespace halden_orvane {

bool NetIf::Get(NetIfList& list, bool includeDown) {
    list.clear();
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0)
        return false;
    // getifaddrs yields one entry per address; fold them into one record per interface.
    std::map<std::string, NetIf> byName;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_name)
            continue;
        NetIf& n = byName[i->ifa_name];
        if (n.id.empty()) {
            n.id = n.name = i->ifa_name;
            n.index = if_nametoindex(i->ifa_name);
        }
        n.up = n.up || (i->ifa_flags & IFF_UP);
        n.loopback = n.loopback || (i->ifa_flags & IFF_LOOPBACK);
        if (!i->ifa_addr)
            continue;
        if (i->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
            const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
            n.hwAddress.assign(ll->sll_addr, ll->sll_addr + len);
            if (ll->sll_halen == 6)
                n.mac.Assign(ll->sll_addr);
            continue;
        }
        IpAddress a = IpAddress::FromSockaddr(i->ifa_addr);
        if (a.IsValid())
            n.addresses.push_back(a);
    }
    freeifaddrs(ifs);
    for (auto& [name, n] : byName)
        if (includeDown || n.up)
            list.push_back(std::move(n));
    std::stable_sort(list.begin(), list.end(),
                     [](const NetIf& a, const NetIf& b) { return a.index < b.index; });
    return true;
}

std::string NetIf::NameOf(unsigned int index) {
    char name[IF_NAMESIZE] = {};
    return if_indextoname(index, name) ? std::string(name) : std::string();
}

}  // namespace halden_orvane
