// An IP address with a port.
#pragma once

#include <cstdint>
#include <string>

#include "utilif/IpAddress.h"

// The system's socket address storage (sys/socket.h on POSIX).
struct sockaddr_storage;

namespace halden_orvane {

class IpEndPoint {
  public:
    IpEndPoint() = default;
    IpEndPoint(const IpAddress& address, uint16_t port) : address_(address), port_(port) {}
    // Same as Assign(host, port); check IsValid() for the outcome.
    IpEndPoint(const char* host, uint16_t port) { Assign(host, port); }
    IpEndPoint(const std::string& host, uint16_t port) { Assign(host.c_str(), port); }

    // host is a numeric address ("10.0.0.1", "::1", "[::1]") or one that carries its own
    // port ("10.0.0.1:8080", "[::1]:8080"), which then replaces port. False (and an
    // end point of no family) when the text is not such an address.
    bool Assign(const char* host, uint16_t port);
    void Assign(const IpAddress& address, uint16_t port) {
        address_ = address;
        port_ = port;
    }

    const IpAddress& Address() const { return address_; }
    uint16_t Port() const { return port_; }
    void SetPort(uint16_t port) { port_ = port; }
    bool IsValid() const { return address_.IsValid(); }

    // "10.0.0.1:43777" or "[::1]:43777"; "" when the address has no family.
    std::string ToString() const;
    // The address text as a URL host: IPv6 in brackets.
    std::string HostText() const;

    // Fills a socket address; returns its length (a socklen_t), 0 when the address has
    // no family.
    unsigned int ToSockaddr(sockaddr_storage& ss) const;
    static IpEndPoint FromSockaddr(const sockaddr* sa);

    // Ordered by address, then port.
    std::strong_ordering operator<=>(const IpEndPoint& o) const;
    bool operator==(const IpEndPoint& o) const { return (*this <=> o) == 0; }

  private:
    IpAddress address_;
    uint16_t port_ = 0;
};

}  // namespace halden_orvane
