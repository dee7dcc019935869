#include "utilif/NetIf.h"

namespace halden_orvane {

bool NetIf::LocalAddresses(std::vector<IpAddress>& list, int family, bool includeLoopback) {
    NetIfList ifs;
    if (!Get(ifs, true))
        return false;
    for (const NetIf& n : ifs)
        for (const IpAddress& a : n.addresses) {
            if (family != 0 && a.Family() != family)
                continue;
            if (!includeLoopback && (a.IsLoopback() || n.loopback))
                continue;
            list.push_back(a);
        }
    return true;
}

}  // namespace halden_orvane
