// Finding the pcap library to load and the loopback capture device.
#pragma once

#include <string>

// Full path of the pcap library to load, or empty: npcap_find().
std::string AppGetPcapPath();
// The environment variable ORV_PCAP_LIBRARY, when set and not empty, names the library to use
// instead of the search (a library outside the standard directories).
std::string npcap_find();
// Name of the loopback interface ("lo"), or empty when there is none.
std::string npcap_loopback();
