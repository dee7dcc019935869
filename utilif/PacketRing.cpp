#include "utilif/PacketRing.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr uint64_t kHeader = 8;
constexpr uint32_t kPadFlag = 1;
constexpr uint64_t kMinSize = 64;
// How far ahead of a new record the writer prefetches: a few small records.
constexpr uint64_t kWritePrefetch = 1024;

struct RecordHeader {
    uint32_t size;
    uint32_t flags;
};

uint64_t RoundUp8(uint64_t n) {
    return (n + 7) & ~uint64_t{7};
}

// The offset of pos in the buffer, given base, the position of the start of the lap
// that last held it: positions only grow, by less than a lap between two calls, so
// this replaces a division per record.
uint64_t OffsetOf(uint64_t pos, uint64_t& base, uint64_t cap) {
    uint64_t off = pos - base;
    if (off >= cap) {
        base += cap;
        off -= cap;
    }
    return off;
}
}  // namespace

// Positions count bytes since creation and never wrap; an offset is a position
// modulo the capacity. Writer and reader fields sit on separate cache lines.
struct orv_ring {
    uint64_t capacity = 0;
    unsigned char* base = nullptr;

    alignas(64) std::atomic<uint64_t> head{0};  // published by the writer
    uint64_t writerTail = 0;                    // the writer's last view of tail
    uint64_t headLap = 0;                       // position of the start of head's lap
    uint64_t pendingHead = 0;
    uint32_t recordNo = 0;
    bool rewind = false;  // the next reservation may start at offset 0

    alignas(64) std::atomic<uint64_t> tail{0};  // published by the reader
    uint64_t readerHead = 0;                    // the reader's last view of head
    uint64_t tailLap = 0;                       // position of the start of tail's lap
    uint64_t pendingTail = 0;
    bool reading = false;
};

orv_ring* orv_ring_init(uint64_t size) {
    size &= ~uint64_t{7};
    if (size < kMinSize || size > (uint64_t{1} << 40))
        return nullptr;
    auto* ring = new (std::nothrow) orv_ring;
    if (!ring)
        return nullptr;
    ring->base = static_cast<unsigned char*>(std::aligned_alloc(64, (size + 63) & ~uint64_t{63}));
    if (!ring->base) {
        delete ring;
        return nullptr;
    }
    ring->capacity = size;
    return ring;
}

void orv_ring_destroy(orv_ring* ring) {
    if (!ring)
        return;
    std::free(ring->base);
    delete ring;
}

uint64_t orv_ring_capacity(const orv_ring* ring) {
    return ring ? ring->capacity : 0;
}

uint64_t orv_ring_max_record(const orv_ring* ring) {
    if (!ring)
        return 0;
    return std::min<uint64_t>((ring->capacity / 2 - kHeader) & ~uint64_t{7}, UINT32_MAX);
}

void* orv_ring_write_alloc(orv_ring* ring, uint64_t size, uint32_t align) {
    if (!ring || align == 0 || align > 8 || (align & (align - 1)) != 0)
        return nullptr;
    const uint64_t cap = ring->capacity;
    const uint64_t need = kHeader + RoundUp8(size);
    // Up to half the capacity an empty ring always takes the record, wherever it
    // stands, so a writer waiting for room can never wait forever.
    if (size > UINT32_MAX || need > cap / 2)
        return nullptr;
    const uint64_t head = ring->head.load(std::memory_order_relaxed);
    const uint64_t off = OffsetOf(head, ring->headLap, cap);
    // A record that would cross the end leaves the rest of the buffer as padding.
    uint64_t skip = off + need > cap ? cap - off : 0;
    // After a rewind, skip the rest of the buffer the same way and start again at the
    // beginning, when the record fits between it and where the reader stood.
    if (ring->rewind) {
        ring->rewind = false;
        if (skip == 0 && head + (cap - off) + need - ring->writerTail <= cap)
            skip = cap - off;
    }
    const uint64_t total = skip + need;
    if (head + total - ring->writerTail > cap) {
        ring->writerTail = ring->tail.load(std::memory_order_acquire);
        if (head + total - ring->writerTail > cap)
            return nullptr;
    }
    unsigned char* at = ring->base + off;
    if (skip) {
        auto* pad = reinterpret_cast<RecordHeader*>(at);
        pad->size = 0;
        pad->flags = kPadFlag;
        at = ring->base;
    }
    auto* hdr = reinterpret_cast<RecordHeader*>(at);
    hdr->size = static_cast<uint32_t>(size);
    hdr->flags = 0;
    ring->pendingHead = head + total;
    // The records that follow go to the bytes after this one, last touched a lap ago by
    // the reader's processor: fetched for writing while this record is filled.
    const auto ahead = static_cast<uint64_t>(at - ring->base) + kHeader + kWritePrefetch;
    if (ahead < cap)
        __builtin_prefetch(ring->base + ahead, 1);
    unsigned char* data = at + kHeader;
    const uint32_t number = ring->recordNo + 1;
    if (size >= 4)
        std::memcpy(data, &number, 4);
    return data;
}

void orv_ring_write_finish(orv_ring* ring) {
    if (!ring || ring->pendingHead == ring->head.load(std::memory_order_relaxed))
        return;
    ++ring->recordNo;
    ring->head.store(ring->pendingHead, std::memory_order_release);
}

void orv_ring_write_rewind(orv_ring* ring) {
    if (!ring)
        return;
    const uint64_t cap = ring->capacity;
    const uint64_t tail = ring->tail.load(std::memory_order_acquire);
    ring->writerTail = tail;
    // With the reader beyond the first half, what comes back at the start has that half
    // free at least (room for a burst while the reader is held up, which a rewind must
    // not shrink much), and the skipped end is free again once the reader passes it.
    // Unread records across the end leave no room before them: the reservation goes on
    // where it stands.
    ring->rewind = tail % cap >= cap / 2;
}

int orv_ring_read_get(orv_ring* ring, orv_ring_buf* buf) {
    if (!ring || !buf)
        return -1;
    const uint64_t cap = ring->capacity;
    uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    if (tail == ring->readerHead) {
        ring->readerHead = ring->head.load(std::memory_order_acquire);
        if (tail == ring->readerHead)
            return -1;
    }
    uint64_t off = OffsetOf(tail, ring->tailLap, cap);
    auto* hdr = reinterpret_cast<const RecordHeader*>(ring->base + off);
    if (hdr->flags & kPadFlag) {
        // Padding and the record after it were published together.
        tail += cap - off;
        off = 0;
        hdr = reinterpret_cast<const RecordHeader*>(ring->base);
    }
    buf->data = ring->base + off + kHeader;
    buf->size = hdr->size;
    ring->pendingTail = tail + kHeader + RoundUp8(hdr->size);
    ring->reading = true;
    return 0;
}

void orv_ring_read_finish(orv_ring* ring) {
    if (!ring || !ring->reading)
        return;
    ring->reading = false;
    ring->tail.store(ring->pendingTail, std::memory_order_release);
}
