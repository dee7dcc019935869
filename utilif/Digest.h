// Message digests and their text form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halden_orvane {

class Digest {
  public:
    // The 16-byte MD5 digest of text; all zero when the digest is unavailable.
    static std::array<uint8_t, 16> Md5(std::string_view text);
    // The MD5 digest of text as 32 lower-case hex digits; "" when it is unavailable.
    static std::string Md5Hex(std::string_view text);
    // Two lower-case hex digits per byte.
    static std::string Hex(const uint8_t* bytes, size_t n);
};

}  // namespace halden_orvane
