#include "platform/MonIf.h"

#include <set>

#include "platform/PcapDiscovery.h"
#include "utilif/Helper.h"

using halden_orvane::IpAddress;

namespace {

std::string JoinAddresses(const std::set<IpAddress>& set) {
    std::string out;
    for (const IpAddress& a : set) {
        if (!out.empty())
            out += ",";
        out += a.ToString();
    }
    return out;
}

}  // namespace

std::string MonIf::ToString() const {
    std::string a;
    for (const auto& [key, value] : attrs) {
        if (!a.empty())
            a += ", ";
        a += key + ": " + value;
    }
    return halden_orvane::Helper::Format("%s = { Id: %s, %s }", name.c_str(), id.c_str(),
                                         a.c_str());
}

void MonIf::Join(const halden_orvane::NetIfList& sys, const halden_orvane::PcapIfCollection& devs,
                 const std::string& loopbackName, MonIfCollection& all) {
    all.clear();
    for (const halden_orvane::NetIf& n : sys) {
        const halden_orvane::PcapIf* dev = devs.FindById(n.id.c_str());
        if (!dev)
            continue;
        MonIf m;
        m.id = dev->id;
        m.name = n.name;
        const bool pcapLoopback = !loopbackName.empty() && n.id == loopbackName;
        const bool loopback = pcapLoopback || n.loopback;
        m.type = loopback ? 0 : 1;
        std::set<IpAddress> v4, v6;
        for (const IpAddress& a : n.addresses)
            (a.IsV4() ? v4 : v6).insert(a);
        if (pcapLoopback) {
            v4.insert(IpAddress("127.0.0.1"));
            v6.insert(IpAddress("::1"));
        }
        if (!v4.empty())
            m.attrs["IPv4"] = JoinAddresses(v4);
        if (!v6.empty())
            m.attrs["IPv6"] = JoinAddresses(v6);
        if (!loopback)
            m.attrs["MAC"] = n.mac.ToString(':');
        all.push_back(std::move(m));
    }
}

size_t MonIf::GetAll(MonIfCollection& all) {
    all.clear();
    halden_orvane::NetIfList sys;
    halden_orvane::PcapIfCollection devs;
    if (!halden_orvane::NetIf::Get(sys, false) || !halden_orvane::PcapIf::GetAll(devs))
        return 0;
    Join(sys, devs, npcap_loopback(), all);
    return all.size();
}

const MonIf* MonIfCollection::FindById(const char* id) const {
    if (!id)
        return nullptr;
    for (const MonIf& m : *this)
        if (m.id == id)
            return &m;
    return nullptr;
}

std::string MonIfCollection::ToString() const {
    std::string out =
        halden_orvane::Helper::Format("%u interface(s):\n{\n", static_cast<unsigned>(size()));
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for
    // "literal" + std::string.
    for (const MonIf& m : *this)
        out.append("\t").append(m.ToString()).append("\n");
    out += "}";
    return out;
}
