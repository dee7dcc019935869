#include "user.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "utilif/Logger.h"

namespace halden_orvane {

UserUid& UserUid::operator=(const char* text) {
    snprintf(uid_, sizeof uid_, "%s", text ? text : "");
    return *this;
}

void UserUid::Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(uid_, sizeof uid_, fmt, ap);
    va_end(ap);
}

void UserUid::Set(unsigned char kind, unsigned char sub, const char* value) {
    Format("%x-%x-%s", kind & 0xf, sub & 0xff, value ? value : "");
}

void UserUid::SetByIp(unsigned char kind, const IpAddress& ip) {
    Set(kind, 0, ip.ToString().c_str());
}

void UserUid::SetByIp(unsigned char kind, const void* raw16) {
    SetByIp(kind, IpAddress::FromV6(raw16));
}

void UserUid::SetByMac(unsigned char kind, const MacAddress& mac) {
    char text[18];
    Set(kind, 0, mac.ToString(text, sizeof text));
}

void UserUid::SetByMac(unsigned char kind, const void* raw6) {
    const auto* b = static_cast<const unsigned char*>(raw6);
    Format("%x-%x-%02x%02x%02x%02x%02x%02x", kind & 0xf, 1, b[0], b[1], b[2], b[3], b[4], b[5]);
}

uint64_t UserUid::GetHashCode() const {
    uint64_t h = 0;
    for (const char* p = uid_; *p; ++p)
        h = h * 131 + static_cast<uint64_t>(toupper(static_cast<unsigned char>(*p)));
    return h;
}

bool UserUid::operator==(const UserUid& o) const {
    return strcmp(uid_, o.uid_) == 0;
}

std::string user_generate_name(const IpAddress& ip, const MacAddress& mac, int mode) {
    switch (mode) {
        case 0:
            return "User_" + ip.ToString();
        case 1:
            return "User_" + mac.ToString('.');
        default:
            ORV_CORE_LOG(LOG_ERROR, "unknown user identify mode: %d", mode);
            return std::string();
    }
}

std::string user_generate_name(const UserNode* node, int mode) {
    if (!node)
        return std::string();
    return user_generate_name(node->ip, node->mac, mode);
}

}  // namespace halden_orvane
