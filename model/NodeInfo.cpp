#include "NodeInfo.h"

#include <cstring>

#include "utilif/Helper.h"

namespace halden_orvane {

namespace {

template <typename Pred>
const NODE_INFO* FindFirst(const NodeCollection& nodes, Pred pred) {
    for (const NODE_INFO& n : nodes)
        if (pred(n))
            return &n;
    return nullptr;
}

}  // namespace

const char* ToString(NODE_ROLE role) {
    switch (role) {
        case NODE_ROLE_USPEC:
            return "uspec";
        case NODE_ROLE_AGENT:
            return "agent";
        case NODE_ROLE_ENGINE:
            return "engine";
        case NODE_ROLE_DCENTER:
            return "data center";
        case NODE_ROLE_MGMT_CENTER:
            return "mgmt center";
    }
    return "unknown";
}

const char* ToStringChan(int chan) {
    switch (chan) {
        case NODE_DATA_CHAN_TCP:
            return "tcp";
        case NODE_DATA_CHAN_TLS:
            return "tls";
    }
    return "unknown";
}

std::string ToString(const NODE_INFO& n) {
    return Helper::Format(
        "{\n\tid: %u,\n\tuuid: %s,\n\tname: %s,\n\tip: %s,\n\tport: %u,\n\trole: %s,\n\tssid: "
        "%s\n}",
        n.id, n.uuid.c_str(), n.name.c_str(), n.ip.ToString().c_str(), n.port, ToString(n.role),
        n.ssid.c_str());
}

std::string ToString(const MGMT_NODE_INFO& n) {
    return Helper::Format(
        "{\n\tregistered: %u,\n\tip: %s,\n\tport: %u,\n\trole: %s,\n\tssid: %s,\n\tdata port: "
        "%u,\n\tdata chan: %s\n}",
        n.registered ? 1u : 0u, n.ip.ToString().c_str(), n.port, ToString(n.role), n.ssid.c_str(),
        n.dataPort, ToStringChan(n.dataChan));
}

const NODE_INFO* NodeCollection::FindById(int id) const {
    return FindFirst(*this, [id](const NODE_INFO& n) { return n.id == static_cast<unsigned>(id); });
}

const NODE_INFO* NodeCollection::FindByIp(const IpAddress& ip) const {
    return FindFirst(*this, [&ip](const NODE_INFO& n) { return n.ip == ip; });
}

const NODE_INFO* NodeCollection::FindBySsid(const char* ssid) const {
    if (!ssid)
        return nullptr;
    return FindFirst(*this, [ssid](const NODE_INFO& n) { return n.ssid == ssid; });
}

const NODE_INFO* NodeCollection::FindBySsid(const std::string& ssid) const {
    return FindBySsid(ssid.c_str());
}

const NODE_INFO* NodeCollection::FindByUuid(const char* uuid) const {
    if (!uuid)
        return nullptr;
    return FindFirst(*this, [uuid](const NODE_INFO& n) { return n.uuid == uuid; });
}

const NODE_INFO* NodeCollection::FindByUuid(const std::string& uuid) const {
    return FindByUuid(uuid.c_str());
}

}  // namespace halden_orvane
