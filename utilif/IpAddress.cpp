/*
 * Turns numeric text or raw bytes into an address and compares addresses. Parse tries IPv4 first,
 * then splits off a zone and tries IPv6. Success goes through FromV4 or FromV6, which start from a
 * blank address so that no old bytes or scope remain.
 */
#include "utilif/IpAddress.h"

#include <cstdlib>
#include <cstring>

namespace halden_orvane {

bool IpAddress::Parse(const char* text) {
    *this = IpAddress();
    if (!text)
        return false;
    std::string s(text);
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        s = s.substr(1, s.size() - 2);
    uint8_t v4[4];
    // Only the strict dotted quad, never "1" or "0x1.2".
    if (ParseV4(s.c_str(), v4)) {
        *this = FromV4(v4);
        return true;
    }
    uint32_t scope = 0;
    size_t pct = s.find('%');
    if (pct != std::string::npos) {
        std::string zone = s.substr(pct + 1);
        s.resize(pct);
        if (zone.empty())
            return false;
        char* end = nullptr;
        unsigned long n = strtoul(zone.c_str(), &end, 10);
        // A zone of digits is the index itself, other text is looked up as an interface name: "%2"
        // gives 2, "%eth0" the index of eth0.
        scope = (*end == '\0') ? static_cast<uint32_t>(n) : ZoneIndex(zone.c_str());
        if (scope == 0)
            return false;
    }
    uint8_t v6[16];
    if (ParseV6(s.c_str(), v6)) {
        *this = FromV6(v6, scope);
        return true;
    }
    return false;
}

IpAddress IpAddress::FromV4(const void* bytes4) {
    IpAddress a;
    a.kind_ = Kind::V4;
    memcpy(a.bytes_, bytes4, 4);
    return a;
}

IpAddress IpAddress::FromV6(const void* bytes16, uint32_t scopeId) {
    IpAddress a;
    a.kind_ = Kind::V6;
    a.scope_ = scopeId;
    memcpy(a.bytes_, bytes16, 16);
    return a;
}

bool IpAddress::IsLoopback() const {
    if (IsV4())
        return bytes_[0] == 127;
    if (IsV6()) {
        static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return memcmp(bytes_, one, 16) == 0;
    }
    return false;
}

std::strong_ordering IpAddress::operator<=>(const IpAddress& o) const {
    if (auto c = kind_ <=> o.kind_; c != 0)
        return c;
    // The kinds are equal here, so Size() fits both sides; without a family it is 0 and the two
    // compare equal.
    int m = memcmp(bytes_, o.bytes_, Size());
    return m < 0   ? std::strong_ordering::less
           : m > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

}  // namespace halden_orvane
