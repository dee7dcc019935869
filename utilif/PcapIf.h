// The capture devices the loaded pcap library offers.
#pragma once

#include <string>
#include <vector>

#include "utilif/IpAddress.h"

namespace halden_orvane {

class PcapIfCollection;

class PcapIf {
  public:
    std::string id;  // device name, as pcap_open_live takes it
    std::string description;
    unsigned int flags = 0;  // PCAP_IF_* flags
    std::vector<IpAddress> addresses;

    bool IsLoopback() const;

    // Replaces devs with pcap_findalldevs' list (through dpcap); false when the library
    // is not loaded or the call fails (error, when given, receives the reason).
    static bool GetAll(PcapIfCollection& devs, std::string* error = nullptr);
};

class PcapIfCollection : public std::vector<PcapIf> {
  public:
    // First device whose id equals id exactly, or null.
    const PcapIf* FindById(const char* id) const;
};

}  // namespace halden_orvane
