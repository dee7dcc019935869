// A six-byte hardware address with a text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halden_orvane {

class MacAddress {
  public:
    MacAddress() = default;
    explicit MacAddress(const void* bytes6) { Assign(bytes6); }

    void Assign(const void* bytes6);
    // "00:1a:2b:3c:4d:5e" (also with "-" or "." between the bytes); false on anything else.
    bool Parse(const char* text);
    const uint8_t* Bytes() const { return bytes_; }
    bool IsZero() const;

    // Lower-case hex bytes joined by sep, e.g. "00:1a:2b:3c:4d:5e".
    std::string ToString(char sep = ':') const;
    // Same text into buf (18 bytes hold it with its terminator); returns buf.
    const char* ToString(char* buf, size_t size, char sep = ':') const;

    auto operator<=>(const MacAddress& o) const = default;

  private:
    uint8_t bytes_[6] = {};
};

}  // namespace halden_orvane
