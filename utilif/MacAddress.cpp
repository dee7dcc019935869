#include "utilif/MacAddress.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace halden_orvane {

void MacAddress::Assign(const void* bytes6) {
    memcpy(bytes_, bytes6, 6);
}

bool MacAddress::Parse(const char* text) {
    if (!text || strlen(text) != 17)
        return false;
    uint8_t b[6];
    const char sep = text[2];
    if (sep != ':' && sep != '-' && sep != '.')
        return false;
    for (int i = 0; i < 6; ++i) {
        const char* p = text + i * 3;
        if (!isxdigit(static_cast<unsigned char>(p[0])) ||
            !isxdigit(static_cast<unsigned char>(p[1])) || (i < 5 && p[2] != sep))
            return false;
        char hex[3] = {p[0], p[1], 0};
        b[i] = static_cast<uint8_t>(strtoul(hex, nullptr, 16));
    }
    Assign(b);
    return true;
}

bool MacAddress::IsZero() const {
    static const uint8_t zero[6] = {};
    return memcmp(bytes_, zero, 6) == 0;
}

const char* MacAddress::ToString(char* buf, size_t size, char sep) const {
    if (!buf || size == 0)
        return buf;
    snprintf(buf, size, "%02x%c%02x%c%02x%c%02x%c%02x%c%02x", bytes_[0], sep, bytes_[1], sep,
             bytes_[2], sep, bytes_[3], sep, bytes_[4], sep, bytes_[5]);
    return buf;
}

std::string MacAddress::ToString(char sep) const {
    char buf[18];
    return ToString(buf, sizeof(buf), sep);
}

}  // namespace halden_orvane
