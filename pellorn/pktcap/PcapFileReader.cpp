#include "pktcap/PcapFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {
constexpr uint32_t kMagicMicro = 0xa1b2c3d4;
constexpr uint32_t kMagicNano = 0xa1b23c4d;
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
// The largest capture length the library accepts in a record; it also bounds a file's
// snapshot length when the header gives none or more.
constexpr uint32_t kMaxSnapLen = 262144;
constexpr size_t kBlockBytes = 1u << 20;
// Blocks in turn between the caller and the read-ahead thread: one being read by the
// caller, the next ready, one being filled.
constexpr size_t kBlocks = 3;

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
    blocks.resize(kBlocks);
    for (Block& b : blocks)
        b.bytes.resize(kBlockBytes);
    carry.reserve(kRecordHeader + kMaxSnapLen);
    current = pos = 0;
    holding = ended = stopping = false;
    readError = 0;
    filled = 0;
    freeBlocks = kBlocks;
    error.clear();
    try {
        reader = std::thread(&PcapFileReader::ReadAhead, this);
    } catch (const std::system_error&) {
        Close();  // no thread to spare: the library reads the file
        return false;
    }
    return true;
}

void PcapFileReader::Close() {
    if (reader.joinable()) {
        {
            std::lock_guard<std::mutex> lk(mtx);
            stopping = true;
        }
        cv.notify_all();
        reader.join();
    }
    file.Close();
    std::vector<Block>().swap(blocks);
    std::vector<unsigned char>().swap(carry);
    holding = false;
    pos = 0;
}

void PcapFileReader::ReadAhead() {
    for (size_t w = 0;; w = (w + 1) % blocks.size()) {
        {
            std::unique_lock<std::mutex> lk(mtx);
            cv.wait(lk, [this] { return stopping || freeBlocks > 0; });
            if (stopping)
                return;
            --freeBlocks;
        }
        // Blocks are filled whole but for the last one: a record spans two at most.
        Block& b = blocks[w];
        b.size = 0;
        b.last = false;
        b.error = 0;
        while (b.size < b.bytes.size()) {
            const long r = file.Read(b.bytes.data() + b.size, b.bytes.size() - b.size);
            if (r <= 0) {
                b.error = r < 0 ? errno : 0;
                b.last = true;
                break;
            }
            b.size += static_cast<size_t>(r);
        }
        const bool last = b.last;
        {
            std::lock_guard<std::mutex> lk(mtx);
            ++filled;
        }
        cv.notify_all();
        if (last)
            return;
    }
}

bool PcapFileReader::NextBlock() {
    if (!ended) {
        std::unique_lock<std::mutex> lk(mtx);
        if (holding) {
            holding = false;
            ++freeBlocks;
            current = (current + 1) % blocks.size();
            cv.notify_all();
        }
        cv.wait(lk, [this] { return filled > 0; });
        --filled;
        holding = true;
        pos = 0;
        const Block& b = blocks[current];
        ended = b.last;
        readError = b.error;
        if (b.size > 0)
            return true;
    }
    if (readError != 0 && error.empty())
        error = std::string("error reading dump file: ") + strerror(readError);
    return false;
}

bool PcapFileReader::Gather(size_t n) {
    while (carry.size() < n) {
        if (holding) {
            const Block& b = blocks[current];
            const size_t take = std::min(n - carry.size(), b.size - pos);
            carry.insert(carry.end(), b.bytes.data() + pos, b.bytes.data() + pos + take);
            pos += take;
            if (carry.size() >= n)
                break;
        }
        if (!NextBlock())
            return false;
    }
    return true;
}

int PcapFileReader::Next(pcap_pkthdr* hdr, const u_char** data) {
    if (!file.IsOpen())
        return 0;
    carry.clear();
    const size_t avail = holding ? blocks[current].size - pos : 0;
    const bool inBlock = avail >= kRecordHeader;
    if (!inBlock && !Gather(kRecordHeader)) {
        if (!error.empty())
            return -1;
        if (carry.empty())
            return 0;
        error = "truncated dump file; tried to read 16 header bytes, only got " +
                std::to_string(carry.size());
        return -1;
    }
    const unsigned char* r = inBlock ? blocks[current].bytes.data() + pos : carry.data();
    const uint32_t caplen = U32(r + 8);
    if (caplen > kMaxSnapLen) {
        error = "invalid packet capture length " + std::to_string(caplen) +
                ", bigger than maximum of " + std::to_string(kMaxSnapLen);
        return -1;
    }
    const size_t need = kRecordHeader + caplen;
    if (inBlock && avail >= need) {
        pos += need;
    } else {
        // The record goes on in the next block: gathered in one piece.
        if (!Gather(need)) {
            if (error.empty())
                error = "truncated dump file; tried to read " + std::to_string(caplen) +
                        " captured bytes, only got " + std::to_string(carry.size() - kRecordHeader);
            return -1;
        }
        r = carry.data();
    }
    const uint32_t sec = U32(r), frac = U32(r + 4), len = U32(r + 12);
    hdr->ts.tv_sec = static_cast<time_t>(sec);
    hdr->ts.tv_usec = static_cast<suseconds_t>(nano ? frac / 1000 : frac);
    // Bytes beyond the file's snapshot length are skipped, as the library does.
    hdr->caplen = caplen > snapLen ? snapLen : caplen;
    hdr->len = len;
    *data = r + kRecordHeader;
    return 1;
}
