// Capturable network interfaces: pcap devices joined with the system's interface data.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utilif/Helper.h"
#include "utilif/NetIf.h"
#include "utilif/PcapIf.h"

class MonIfCollection;

// Attribute keys compare without regard to letter case ("ipv4" finds "IPv4").
struct MonIfKeyLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return halden_orvane::Helper::CompareNoCase(a.c_str(), b.c_str()) < 0;
    }
};

class MonIf {
  public:
    std::string id;    // pcap device name, matched against -i and MONIT_IF
    std::string name;  // the system's interface name
    int type = 1;      // 1 ordinary, 0 loopback
    // "IPv4", "IPv6": sorted addresses joined by ","; "MAC": hardware address (not on loopback).
    std::map<std::string, std::string, MonIfKeyLess> attrs;

    // "name = { Id: id, IPv4: ..., IPv6: ..., MAC: ... }" with the attributes in key order.
    std::string ToString() const;

    // Replaces all with the system's up interfaces that have a pcap device; returns how many.
    static size_t GetAll(MonIfCollection& all);
    // The join behind GetAll: interfaces of sys, in order, that name a device of devs;
    // loopbackName is the pcap loopback device (gets 127.0.0.1 and ::1).
    static void Join(const halden_orvane::NetIfList& sys,
                     const halden_orvane::PcapIfCollection& devs, const std::string& loopbackName,
                     MonIfCollection& all);
};

class MonIfCollection : public std::vector<MonIf> {
  public:
    // First interface whose id equals id exactly, or null.
    const MonIf* FindById(const char* id) const;
    // "N interface(s):\n{\n\t<interface>\n...}".
    std::string ToString() const;
};
