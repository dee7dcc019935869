// URL helpers of the HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "utilif/IpEndPoint.h"

namespace halden_orvane {

class HttpUtil {
  public:
    // "scheme://host:port/path" with an IPv6 host in brackets (a zone as "%25zone");
    // a path without a leading "/" gets one. "" when ep has no address or scheme is empty.
    static std::string MakeUrl(const std::string& scheme, const IpEndPoint& ep,
                               const std::string& path);
    // Percent-encodes every byte but ASCII letters, digits and "-._~" (RFC 3986 unreserved).
    static std::string UrlEncode(std::string_view text);
    // Reverses UrlEncode; plusAsSpace also turns "+" into a blank (form encoding).
    // A "%" not followed by two hex digits is kept as it is.
    static std::string UrlDecode(std::string_view text, bool plusAsSpace = true);
};

}  // namespace halden_orvane
