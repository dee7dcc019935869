// Records of the nodes of an installation (agents, engines, data center) and their
// text forms for logs.
#pragma once

#include <string>
#include <vector>

#include "orv_model_api.h"
#include "utilif/IpAddress.h"

namespace halden_orvane {

// Role numbers as stored in the ROLE keys of the configuration file.
enum NODE_ROLE : int {
    NODE_ROLE_USPEC = 0,
    NODE_ROLE_AGENT = 1,
    NODE_ROLE_ENGINE = 2,
    NODE_ROLE_DCENTER = 3,
    NODE_ROLE_MGMT_CENTER = 4,
};

// Transport of the data channel to an engine (ENGINE_NODE/CHAN).
enum NODE_DATA_CHAN : int {
    NODE_DATA_CHAN_TCP = 1,
    NODE_DATA_CHAN_TLS = 2,
};

struct ORV_MODEL_API NODE_INFO {
    unsigned int id = 0;
    std::string uuid;
    std::string name;
    IpAddress ip;
    unsigned int port = 0;
    NODE_ROLE role = NODE_ROLE_USPEC;
    std::string ssid;
};

// A node this one talks to as its manager or upstream (the engine, the data center).
struct ORV_MODEL_API MGMT_NODE_INFO : NODE_INFO {
    bool registered = false;
    unsigned int dataPort = 0;
    int dataChan = NODE_DATA_CHAN_TCP;
};

// "uspec", "agent", "engine", "data center", "mgmt center"; "unknown" for any other value.
ORV_MODEL_API const char* ToString(NODE_ROLE role);
// "tcp" for 1, "tls" for 2, "unknown" for any other value.
ORV_MODEL_API const char* ToStringChan(int chan);
// Multi-line "{\n\tid: ..., ...}" form of a node record.
ORV_MODEL_API std::string ToString(const NODE_INFO& node);
// Multi-line "{\n\tregistered: ..., ...}" form of a managing node record.
ORV_MODEL_API std::string ToString(const MGMT_NODE_INFO& node);

// Node records in array order; every finder returns the first match or null.
class ORV_MODEL_API NodeCollection : public std::vector<NODE_INFO> {
  public:
    const NODE_INFO* FindById(int id) const;
    const NODE_INFO* FindByIp(const IpAddress& ip) const;
    const NODE_INFO* FindBySsid(const char* ssid) const;
    const NODE_INFO* FindBySsid(const std::string& ssid) const;
    const NODE_INFO* FindByUuid(const char* uuid) const;
    const NODE_INFO* FindByUuid(const std::string& uuid) const;
};

}  // namespace halden_orvane
