// IPv4/IPv6 address value type with parsing, ordering and text form.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

// The system's socket address (sys/socket.h on POSIX).
struct sockaddr;

namespace halden_orvane {

class IpAddress {
  public:
    // An address of no family (neither IPv4 nor IPv6).
    IpAddress() = default;
    // Parses text; an unparsable text leaves an address of no family.
    explicit IpAddress(const char* text) { Parse(text); }
    explicit IpAddress(const std::string& text) { Parse(text.c_str()); }

    // Numeric IPv4 ("10.0.0.1") or IPv6 ("::1", "[::1]", "fe80::1%eth0"); false and no
    // family when the text is anything else (host names are not resolved).
    bool Parse(const char* text);
    // IPv4 address from four bytes in network order.
    static IpAddress FromV4(const void* bytes4);
    // IPv6 address from sixteen bytes in network order.
    static IpAddress FromV6(const void* bytes16, uint32_t scopeId = 0);
    // Address of an AF_INET / AF_INET6 socket address; no family for anything else.
    static IpAddress FromSockaddr(const sockaddr* sa);

    // AF_INET, AF_INET6 or AF_UNSPEC of the system's socket interface.
    int Family() const;
    bool IsV4() const { return kind_ == Kind::V4; }
    bool IsV6() const { return kind_ == Kind::V6; }
    bool IsValid() const { return kind_ != Kind::None; }
    bool IsLoopback() const;
    // Address bytes in network order: 4 for IPv4, 16 for IPv6, 0 otherwise.
    const uint8_t* Bytes() const { return bytes_; }
    size_t Size() const { return IsV4() ? 4 : IsV6() ? 16 : 0; }
    uint32_t ScopeId() const { return scope_; }

    // Dotted quad or RFC 5952 IPv6 text (no scope); "" for an address of no family.
    std::string ToString() const;

    // Library order: no family, then IPv4, then IPv6; within a family by bytes.
    // The scope id is not part of the identity of an address.
    std::strong_ordering operator<=>(const IpAddress& o) const;
    bool operator==(const IpAddress& o) const { return (*this <=> o) == 0; }

  private:
    // In the order of the library's ordering.
    enum class Kind : uint8_t { None, V4, V6 };

    // The system's numeric text forms (utilif/<platform>/IpAddress.cpp): a strict dotted
    // quad, an IPv6 text without zone, and the interface index of a zone name (0: none).
    static bool ParseV4(const char* text, uint8_t out[4]);
    static bool ParseV6(const char* text, uint8_t out[16]);
    static uint32_t ZoneIndex(const char* name);

    Kind kind_ = Kind::None;
    uint32_t scope_ = 0;
    uint8_t bytes_[16] = {};
};

}  // namespace halden_orvane
