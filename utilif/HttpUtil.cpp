/*
 * Builds URLs from an end point and converts text to and from percent-encoding, one byte at a
 * time. The functions keep no state between calls. UrlDecode undoes UrlEncode, while MakeUrl uses
 * neither and copies its path in as given.
 */
#include "utilif/HttpUtil.h"

#include "utilif/NetIf.h"

namespace halden_orvane {

std::string HttpUtil::MakeUrl(const std::string& scheme, const IpEndPoint& ep,
                              const std::string& path) {
    if (scheme.empty() || !ep.IsValid())
        return std::string();
    std::string host = ep.HostText();
    const IpAddress& a = ep.Address();
    if (a.IsV6() && a.ScopeId() != 0) {
        // A link-local host needs its zone; "%" itself must be encoded inside a URL.
        std::string zone = NetIf::NameOf(a.ScopeId());
        // A scope without an interface name is written as its number.
        if (zone.empty())
            zone = std::to_string(a.ScopeId());
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for
        // "literal" + std::string.
        host = std::string("[").append(a.ToString()).append("%25").append(zone).append("]");
    }
    std::string url = scheme + "://" + host + ":" + std::to_string(ep.Port());
    if (path.empty() || path[0] != '/')
        url += '/';
    return url + path;
}

std::string HttpUtil::UrlEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char shifted right by 4 would index before the start of hex.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string HttpUtil::UrlDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plusAsSpace) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // Skipping both digits keeps decoding to a single pass: "%2541" becomes "%41", not
            // "A".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace halden_orvane
