// A frame's bytes copied by the capture into its record and by the upload into its
// message.
#pragma once

#include <cstdint>
#include <cstring>

// Frames of 16 to 128 bytes, most of a database's traffic by count, are copied in 16- or
// 32-byte pieces, the last one overlapping the one before: the library call's entry and
// its dispatch on the size cost more than such a copy does.
inline void CopyFrame(unsigned char* to, const unsigned char* from, uint32_t len) {
    if (len < 16 || len > 128) {
        std::memcpy(to, from, len);
    } else if (len <= 32) {
        std::memcpy(to, from, 16);
        std::memcpy(to + len - 16, from + len - 16, 16);
    } else {
        std::memcpy(to, from, 32);
        if (len > 64) {
            std::memcpy(to + 32, from + 32, 32);
            std::memcpy(to + len - 64, from + len - 64, 32);
        }
        std::memcpy(to + len - 32, from + len - 32, 32);
    }
}
