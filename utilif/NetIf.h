// The operating system's network interfaces with their addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilif/IpAddress.h"
#include "utilif/MacAddress.h"

namespace halden_orvane {

class NetIf;
using NetIfList = std::vector<NetIf>;

class NetIf {
  public:
    // Identifier the pcap library uses for the same interface (on POSIX: the name).
    std::string id;
    // Name the operating system shows.
    std::string name;
    unsigned int index = 0;
    bool up = false;
    bool loopback = false;
    // Zero when the interface has no hardware address of 6 bytes.
    MacAddress mac;
    // The hardware address as the system reports it, of any length; empty when none.
    std::vector<uint8_t> hwAddress;
    // Addresses in the order the system reports them.
    std::vector<IpAddress> addresses;

    // Replaces list with the interfaces in index order; down interfaces only when
    // includeDown. False when the system list cannot be read.
    static bool Get(NetIfList& list, bool includeDown);
};

}  // namespace halden_orvane
