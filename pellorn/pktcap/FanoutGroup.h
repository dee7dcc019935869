// The live handles of one interface that share its frames by flow (CAPTURE/SOCKETS
// above 1), each read by a capture thread of its own into a ring of its own.
#pragma once

#include <string>
#include <vector>

#include "utilif/dpcap.h"

class FanoutGroup {
  public:
    // Makes sure the system can spread an interface over several sockets; false (logged)
    // when it cannot.
    static bool Supported();

    // Keeps the activated handle h from capturing, then joins it to the group (the first
    // handle makes it). False, with errbuf set, on failure; h stays the caller's.
    bool Join(pcap_t* h, char* errbuf);
    // Once every handle of the interface has joined: installs the capture filter on each.
    // The group forgets them either way.
    bool Arm(const char* filter);
    // The group's id, -1 before the first join.
    int Id() const { return id; }

  private:
    int id = -1;
    std::vector<pcap_t*> members;
};
