#include "pktcap/PcapFileReader.h"

#include <cerrno>
#include <cstring>

namespace {
constexpr uint32_t kMagicMicro = 0xa1b2c3d4;
constexpr uint32_t kMagicNano = 0xa1b23c4d;
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
// The largest capture length the library accepts in a record; it also bounds a file's
// snapshot length when the header gives none or more.
constexpr uint32_t kMaxSnapLen = 262144;
constexpr size_t kBlockBytes = 1u << 20;

// Link types whose frames the library hands out as the file holds them and whose
// capture length it bounds by kMaxSnapLen: null, Ethernet, raw IP (both numbers), Linux
// cooked (both versions), IPv4, IPv6.
bool PlainLinkType(int dlt) {
    switch (dlt) {
        case 0:
        case 1:
        case 12:
        case 14:
        case 113:
        case 228:
        case 229:
        case 276:
            return true;
        default:
            return false;
    }
}

uint32_t U32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

PcapFileReader::~PcapFileReader() {
    Close();
}

bool PcapFileReader::Open(const char* path, int linkType) {
    Close();
    if (!path || !PlainLinkType(linkType))
        return false;
    unsigned char h[kFileHeader];
    if (!file.Open(path, true) || file.Read(h, sizeof h) != static_cast<long>(sizeof h)) {
        file.Close();
        return false;
    }
    const uint32_t magic = U32(h);
    const uint16_t major = static_cast<uint16_t>(h[4] | h[5] << 8);
    const uint16_t minor = static_cast<uint16_t>(h[6] | h[7] << 8);
    // Byte order: the fields above were read as little-endian, the magic in host order.
    const bool little = [] {
        const uint16_t one = 1;
        return *reinterpret_cast<const unsigned char*>(&one) == 1;
    }();
    if ((magic != kMagicMicro && magic != kMagicNano) || !little || major != 2 || minor != 4) {
        file.Close();
        return false;
    }
    nano = magic == kMagicNano;
    const uint32_t snap = U32(h + 16);
    snapLen = snap == 0 || snap > kMaxSnapLen ? kMaxSnapLen : snap;
    block.resize(kBlockBytes);
    pos = end = 0;
    atEof = false;
    error.clear();
    return true;
}

void PcapFileReader::Close() {
    file.Close();
    std::vector<unsigned char>().swap(block);
    pos = end = 0;
}

bool PcapFileReader::Fill(size_t n) {
    if (end - pos >= n)
        return true;
    if (pos > 0) {
        std::memmove(block.data(), block.data() + pos, end - pos);
        end -= pos;
        pos = 0;
    }
    while (end < n && !atEof) {
        const long r = file.Read(block.data() + end, block.size() - end);
        if (r < 0) {
            error = std::string("error reading dump file: ") + strerror(errno);
            return false;
        }
        if (r == 0)
            atEof = true;
        end += static_cast<size_t>(r);
    }
    return end >= n;
}

int PcapFileReader::Next(pcap_pkthdr* hdr, const u_char** data) {
    if (!file.IsOpen())
        return 0;
    if (end - pos < kRecordHeader && !Fill(kRecordHeader)) {
        if (!error.empty())
            return -1;
        if (end == pos)
            return 0;
        error = "truncated dump file; tried to read 16 header bytes, only got " +
                std::to_string(end - pos);
        return -1;
    }
    const unsigned char* r = block.data() + pos;
    const uint32_t sec = U32(r), frac = U32(r + 4), caplen = U32(r + 8), len = U32(r + 12);
    if (caplen > kMaxSnapLen) {
        error = "invalid packet capture length " + std::to_string(caplen) +
                ", bigger than maximum of " + std::to_string(kMaxSnapLen);
        return -1;
    }
    if (end - pos < kRecordHeader + caplen && !Fill(kRecordHeader + caplen)) {
        if (error.empty())
            error = "truncated dump file; tried to read " + std::to_string(caplen) +
                    " captured bytes, only got " + std::to_string(end - pos - kRecordHeader);
        return -1;
    }
    hdr->ts.tv_sec = static_cast<time_t>(sec);
    hdr->ts.tv_usec = static_cast<suseconds_t>(nano ? frac / 1000 : frac);
    // Bytes beyond the file's snapshot length are skipped, as the library does.
    hdr->caplen = caplen > snapLen ? snapLen : caplen;
    hdr->len = len;
    *data = block.data() + pos + kRecordHeader;
    pos += kRecordHeader + caplen;
    return 1;
}
