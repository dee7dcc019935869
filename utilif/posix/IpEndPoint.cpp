// The socket address conversions of IpEndPoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "utilif/IpEndPoint.h"

namespace halden_orvane {

unsigned int IpEndPoint::ToSockaddr(sockaddr_storage& ss) const {
    memset(&ss, 0, sizeof(ss));
    if (address_.IsV4()) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port_);
        memcpy(&s4->sin_addr, address_.Bytes(), 4);
        return sizeof(sockaddr_in);
    }
    if (address_.IsV6()) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port_);
        s6->sin6_scope_id = address_.ScopeId();
        memcpy(&s6->sin6_addr, address_.Bytes(), 16);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

IpEndPoint IpEndPoint::FromSockaddr(const sockaddr* sa) {
    IpAddress a = IpAddress::FromSockaddr(sa);
    uint16_t port = 0;
    if (a.IsV4())
        port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    else if (a.IsV6())
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return IpEndPoint(a, port);
}

}  // namespace halden_orvane
