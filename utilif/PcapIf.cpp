#include "utilif/PcapIf.h"

#include <cstring>

#include "utilif/dpcap.h"

namespace halden_orvane {

bool PcapIf::IsLoopback() const {
    return (flags & PCAP_IF_LOOPBACK) != 0;
}

bool PcapIf::GetAll(PcapIfCollection& devs, std::string* error) {
    devs.clear();
    if (!dpcap_loaded()) {
        if (error)
            *error = "pcap library not loaded";
        return false;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    if (dpcap().pcap_findalldevs(&all, errbuf) != 0) {
        if (error)
            *error = errbuf;
        return false;
    }
    for (pcap_if_t* d = all; d; d = d->next) {
        PcapIf p;
        p.id = d->name ? d->name : "";
        p.description = d->description ? d->description : "";
        p.flags = d->flags;
        for (pcap_addr_t* a = d->addresses; a; a = a->next) {
            IpAddress ip = IpAddress::FromSockaddr(a->addr);
            if (ip.IsValid())
                p.addresses.push_back(ip);
        }
        devs.push_back(std::move(p));
    }
    dpcap().pcap_freealldevs(all);
    return true;
}

const PcapIf* PcapIfCollection::FindById(const char* id) const {
    if (!id)
        return nullptr;
    for (const PcapIf& p : *this)
        if (p.id == id)
            return &p;
    return nullptr;
}

}  // namespace halden_orvane
