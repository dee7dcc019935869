/*
 * Pairs an address with a port, reads the pair from text and writes it back. Assign tries the
 * whole text as an address before it looks for a port, and ToString adds the port to what HostText
 * returns.
 */
#include "utilif/IpEndPoint.h"

#include <cstdlib>
#include <cstring>

namespace halden_orvane {

namespace {

// "65535" → 65535; false for anything that is not a decimal port.
bool ParsePort(const std::string& s, uint16_t& port) {
    // At most five digits keeps strtoul far from overflow; "99999" passes here and fails the range
    // test below.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long n = strtoul(s.c_str(), nullptr, 10);
    if (n > 65535)
        return false;
    port = static_cast<uint16_t>(n);
    return true;
}

}  // namespace

bool IpEndPoint::Assign(const char* host, uint16_t port) {
    address_ = IpAddress();
    port_ = port;
    if (!host)
        return false;
    std::string s(host);
    if (address_.Parse(s.c_str()))
        return true;
    // Forms that carry a port: "[v6]:port" and "v4:port" (a bare v6 text has parsed above).
    std::string addr, portText;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find("]:");
        if (close == std::string::npos)
            return false;
        // For "[::1]:8080" close is 4, so addr is "::1" and the port text starts at 6.
        addr = s.substr(1, close - 1);
        portText = s.substr(close + 2);
    } else {
        size_t colon = s.find(':');
        // A second colon means IPv6 without brackets, where a port can't be told from the last
        // group.
        if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos)
            return false;
        addr = s.substr(0, colon);
        portText = s.substr(colon + 1);
    }
    uint16_t p = 0;
    IpAddress a;
    if (!ParsePort(portText, p) || !a.Parse(addr.c_str()))
        return false;
    // Stored only once both parts are valid; after a failure the address has no family and port_
    // holds the port argument.
    address_ = a;
    port_ = p;
    return true;
}

std::string IpEndPoint::HostText() const {
    std::string t = address_.ToString();
    return address_.IsV6() ? "[" + t + "]" : t;
}

std::string IpEndPoint::ToString() const {
    if (!IsValid())
        return std::string();
    return HostText() + ":" + std::to_string(port_);
}

std::strong_ordering IpEndPoint::operator<=>(const IpEndPoint& o) const {
    if (auto c = address_ <=> o.address_; c != 0)
        return c;
    return port_ <=> o.port_;
}

}  // namespace halden_orvane
