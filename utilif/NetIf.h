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
    // Appends the addresses of every interface (down ones too) of family (0: both,
    // else AF_INET or AF_INET6) to list, in interface order; loopback addresses and
    // those of loopback interfaces only when includeLoopback. False when the system
    // list cannot be read.
    static bool LocalAddresses(std::vector<IpAddress>& list, int family, bool includeLoopback);
    // Name of the interface with the system index; "" when there is none.
    static std::string NameOf(unsigned int index);
};

}  // namespace halden_orvane
