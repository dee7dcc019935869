// The capture filter: one BPF text for every capture device of a start, keeping only TCP
// traffic to or from the monitored endpoints on their ports, minus the excepted
// addresses, plus the loopback networks for endpoints of this host.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "utilif/IpAddress.h"
#include "utilif/IpEndPoint.h"

// One monitored endpoint entry: an address and its ports (0 means every port).
struct MONIT_ADDRESS {
    halden_orvane::IpAddress ip;
    std::set<int> ports;
};

// What the capture filter is made of.
struct PKT_FILTER_SOURCE {
    std::string ipException;                           // comma-separated excepted addresses
    std::vector<MONIT_ADDRESS> endpoints;              // in document order
    std::vector<halden_orvane::IpAddress> localAddrs;  // the host's own addresses
    bool ipv6 = true;                                  // IPv6 filters compile
    halden_orvane::IpEndPoint engine;                  // upload peer (address, data port)
};

class PktFilterBuilder {
  public:
    // The inputs of this host: IP_EXCEPTION of the configuration, the monit_endpoint
    // document, the host's addresses and whether IPv6 filters compile (logged when not),
    // with the upload peer engine.
    static PKT_FILTER_SOURCE Collect(const halden_orvane::IpEndPoint& engine);
    // The filter text from its inputs alone (no configuration, no system calls); false
    // (text holding only the protocol and exception part) when no endpoint remains.
    static bool Build(const PKT_FILTER_SOURCE& src, std::string& text);
    // Entries of a monit_endpoint JSON document ([{"ip": text, "port": int}, ...]);
    // entries with a port outside 0..65535 are skipped. False when the file is missing
    // or not such a document.
    static bool ReadMonitEndpoints(const std::string& path, std::vector<MONIT_ADDRESS>& out);
    // True when the loaded pcap library compiles an IPv6 filter without a device.
    static bool Ipv6Supported();
};
