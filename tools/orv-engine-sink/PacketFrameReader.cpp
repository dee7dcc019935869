#include "PacketFrameReader.h"

namespace {

// A varint of up to 10 bytes; nullptr when it runs past end or its value needs more than
// 64 bits (what protobuf makes of those is left to it).
inline const unsigned char* Varint(const unsigned char* p, const unsigned char* end,
                                   uint64_t& value) {
    uint64_t v = 0;
    for (int i = 0; i < 10 && p < end; ++i) {
        const uint64_t b = *p++;
        v |= (b & 0x7f) << (7 * i);
        if (b < 0x80) {
            if (i == 9 && b > 1)
                return nullptr;
            value = v;
            return p;
        }
    }
    return nullptr;
}

}  // namespace

bool PacketFrameReader::Read(const unsigned char* p, size_t len, PacketFrameView& out) {
    // Tags of fields 1 to 4 (varints) and of field 5 (length-delimited).
    static constexpr unsigned char kTags[4] = {1 << 3, 2 << 3, 3 << 3, 4 << 3};
    constexpr unsigned char kDataTag = (5 << 3) | 2;
    const unsigned char* const begin = p;
    const unsigned char* const end = p + len;
    uint64_t v[4];
    for (int i = 0; i < 4; ++i) {
        if (p == end || *p != kTags[i] || !(p = Varint(p + 1, end, v[i])))
            return ReadSlow(begin, len, out);
    }
    uint64_t size = 0;
    const unsigned char* const lenAt = p + 1;
    // A length of up to 4 bytes that ends the message with its bytes.
    if (p == end || *p != kDataTag || !(p = Varint(lenAt, end, size)) || p - lenAt > 4 ||
        size != static_cast<uint64_t>(end - p))
        return ReadSlow(begin, len, out);
    out.pktId = static_cast<uint32_t>(v[0]);
    out.pktTime = v[1];
    out.pktUsec = v[2];
    out.linkType = static_cast<uint32_t>(v[3]);
    out.data = p;
    out.size = static_cast<size_t>(size);
    out.copied = false;
    return true;
}

bool PacketFrameReader::ReadSlow(const unsigned char* p, size_t len, PacketFrameView& out) {
    ++slow_;
    if (!frame_.ParsePartialFromArray(p, static_cast<int>(len)) || !frame_.IsInitialized())
        return false;
    out.pktId = frame_.pktid();
    out.pktTime = frame_.pkttime();
    out.pktUsec = frame_.pktusec();
    out.linkType = frame_.linktype();
    out.data = reinterpret_cast<const unsigned char*>(frame_.pktdata().data());
    out.size = frame_.pktdata().size();
    out.copied = true;
    return true;
}
