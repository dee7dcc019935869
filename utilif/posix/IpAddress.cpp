// The parts of IpAddress that speak the system's socket interface.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "utilif/IpAddress.h"

namespace halden_orvane {

int IpAddress::Family() const {
    return IsV4() ? AF_INET : IsV6() ? AF_INET6 : AF_UNSPEC;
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

std::string IpAddress::ToString() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!IsValid() || !inet_ntop(Family(), bytes_, buf, sizeof(buf)))
        return std::string();
    return buf;
}

bool IpAddress::ParseV4(const char* text, uint8_t out[4]) {
    // inet_pton takes only the strict dotted quad.
    return inet_pton(AF_INET, text, out) == 1;
}

bool IpAddress::ParseV6(const char* text, uint8_t out[16]) {
    return inet_pton(AF_INET6, text, out) == 1;
}

uint32_t IpAddress::ZoneIndex(const char* name) {
    return if_nametoindex(name);
}

}  // namespace halden_orvane
