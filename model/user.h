// Compact identifiers of audited users ("kind-subkind-value") and display names made
// from their addresses.
#pragma once

#include <cstdint>
#include <string>

#include "orv_model_api.h"
#include "utilif/IpAddress.h"
#include "utilif/MacAddress.h"

namespace halden_orvane {

class ORV_MODEL_API UserUid {
  public:
    UserUid() = default;
    explicit UserUid(const char* text) { *this = text; }

    // Copies at most 63 characters; null gives the empty identifier.
    UserUid& operator=(const char* text);
    // printf-style into the 64-byte buffer, truncated to 63 characters.
    void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // "%x-%x-%s" from kind & 0xf, sub and value (null reads as "").
    void Set(unsigned char kind, unsigned char sub, const char* value);
    // "%x-0-<address text>".
    void SetByIp(unsigned char kind, const IpAddress& ip);
    // As above from 16 raw bytes of an IPv6 address in network order.
    void SetByIp(unsigned char kind, const void* raw16);
    // "%x-0-<hardware address text>" ("00:1a:2b:3c:4d:5e").
    void SetByMac(unsigned char kind, const MacAddress& mac);
    // "%x-1-001a2b3c4d5e" from six raw bytes.
    void SetByMac(unsigned char kind, const void* raw6);

    // h = h * 131 + toupper(c) over the text, so letter case does not matter.
    uint64_t GetHashCode() const;

    const char* c_str() const { return uid_; }
    bool operator==(const UserUid& o) const;

  private:
    char uid_[64] = {};
};

// The addresses a user is seen with.
struct UserNode {
    IpAddress ip;
    MacAddress mac;
};

// Mode 0: "User_<address>"; mode 1: "User_<hardware address with . separators>"; any
// other mode logs an error and gives "".
ORV_MODEL_API std::string user_generate_name(const IpAddress& ip, const MacAddress& mac, int mode);
// The same from a node's addresses; "" for null.
ORV_MODEL_API std::string user_generate_name(const UserNode* node, int mode);

}  // namespace halden_orvane
