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

    // The link protocol the next handle is activated with: 0 (the library's, every
    // frame) for the first, the lead, which captures alone with the capture filter while
    // the others open; for those, one that no interface delivers.
    int NextProtocol() const;
    // The activated first handle, its capture filter set: it joins at Arm.
    void Lead(pcap_t* h) { lead = h; }
    bool HasLead() const { return lead != nullptr; }
    // Keeps the activated handle h (one of the others) from capturing and joins it to
    // the group (the first of them makes it). False, with errbuf set, on failure; h stays
    // the caller's.
    bool Join(pcap_t* h, char* errbuf);
    // Once every other handle has joined: the lead joins too and each handle gets the
    // capture filter. The group forgets them either way.
    bool Arm(const char* filter);

  private:
    int id = -1;
    pcap_t* lead = nullptr;
    std::vector<pcap_t*> members;
};
