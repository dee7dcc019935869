#include "utilif/IpAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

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
    in_addr v4;
    // inet_pton accepts only the strict dotted quad, never "1" or "0x1.2".
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        *this = FromV4(&v4);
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
        scope = (*end == '\0') ? static_cast<uint32_t>(n) : if_nametoindex(zone.c_str());
        if (scope == 0)
            return false;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        *this = FromV6(&v6, scope);
        return true;
    }
    return false;
}

IpAddress IpAddress::FromV4(const void* bytes4) {
    IpAddress a;
    a.family_ = AF_INET;
    memcpy(a.bytes_, bytes4, 4);
    return a;
}

IpAddress IpAddress::FromV6(const void* bytes16, uint32_t scopeId) {
    IpAddress a;
    a.family_ = AF_INET6;
    a.scope_ = scopeId;
    memcpy(a.bytes_, bytes16, 16);
    return a;
}

IpAddress IpAddress::FromSockaddr(const sockaddr* sa) {
    if (!sa)
        return IpAddress();
    if (sa->sa_family == AF_INET)
        return FromV4(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    if (sa->sa_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        return FromV6(&s6->sin6_addr, s6->sin6_scope_id);
    }
    return IpAddress();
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

std::string IpAddress::ToString() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!IsValid() || !inet_ntop(family_, bytes_, buf, sizeof(buf)))
        return std::string();
    return buf;
}

std::strong_ordering IpAddress::operator<=>(const IpAddress& o) const {
    auto rank = [](int f) { return f == AF_INET ? 1 : f == AF_INET6 ? 2 : 0; };
    if (auto c = rank(family_) <=> rank(o.family_); c != 0)
        return c;
    int m = memcmp(bytes_, o.bytes_, Size());
    return m < 0   ? std::strong_ordering::less
           : m > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

bool IpAddress::LocalAddresses(std::vector<IpAddress>& list, int family, bool includeLoopback) {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0)
        return false;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
        IpAddress a = FromSockaddr(i->ifa_addr);
        if (!a.IsValid() || (family != 0 && a.Family() != family))
            continue;
        if (!includeLoopback && (a.IsLoopback() || (i->ifa_flags & IFF_LOOPBACK)))
            continue;
        list.push_back(a);
    }
    freeifaddrs(ifs);
    return true;
}

}  // namespace halden_orvane
