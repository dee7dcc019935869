// Single-producer single-consumer byte ring of variable-size records.
//
// One writer thread and one reader thread may use a ring at once without locks:
// positions are published with release stores and read with acquire loads. Records
// never wrap: a reservation that does not fit before the end of the buffer skips
// to its start. No allocation happens per record; a full ring refuses the
// reservation instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

struct orv_ring;

// A record handed to the reader: its bytes and the size the writer reserved.
struct orv_ring_buf {
    void* data;
    uint64_t size;
};

// A ring holding up to size bytes of records and their 8-byte headers (size is
// rounded down to a multiple of 8; at least 64). Null when size is too small or
// memory is short.
orv_ring* orv_ring_init(uint64_t size);
void orv_ring_destroy(orv_ring* ring);
// Usable bytes of the ring (records plus their headers).
uint64_t orv_ring_capacity(const orv_ring* ring);
// The largest size a reservation can ever get (an empty ring always takes it): a
// writer waiting for room must not wait for a bigger record. 0 for no ring.
uint64_t orv_ring_max_record(const orv_ring* ring);

// Reserves a record of size bytes aligned to align (a power of two up to 8); null
// when the ring is full, or always when the record with its header takes more than
// half the capacity. The first 4 bytes of a
// reservation of at least 4 bytes hold the ring's running record number (1, 2, ...);
// the writer may keep or overwrite them. Writer thread only.
inline void* orv_ring_write_alloc(orv_ring* ring, uint64_t size, uint32_t align);
// Publishes the record of the last orv_ring_write_alloc to the reader.
inline void orv_ring_write_finish(orv_ring* ring);
// Once the reader has moved past the first half of the ring, the next reservation starts
// again at the beginning of the buffer, as when it reaches the end: a ring drained about
// as fast as it fills then keeps to its first half and a little more, which is all of it
// that becomes resident. The skipped end counts as used until the reader has passed it;
// the ring keeps room for at least half its capacity meanwhile.
// Reads the reader's position, so a writer calls it once per batch of records, not per
// record. Writer thread only.
void orv_ring_write_rewind(orv_ring* ring);

// The oldest published record into *buf: 0, or -1 when the ring is empty. The record
// stays until orv_ring_read_finish (a second call returns the same one). Reader only.
inline int orv_ring_read_get(orv_ring* ring, orv_ring_buf* buf);
// Frees the record of the last successful orv_ring_read_get.
inline void orv_ring_read_finish(orv_ring* ring);

// The ring's state and the four calls made once per record, inline: called through the
// shared library they cost a call and a lookup each, four times a frame.
namespace orv_ring_detail {
constexpr uint64_t kHeader = 8;
constexpr uint32_t kPadFlag = 1;
// How far ahead of a new record the writer prefetches: a few small records.
constexpr uint64_t kWritePrefetch = 1024;

struct RecordHeader {
    uint32_t size;
    uint32_t flags;
};

inline uint64_t RoundUp8(uint64_t n) {
    return (n + 7) & ~uint64_t{7};
}

// The offset of pos in the buffer, given base, the position of the start of the lap
// that last held it: positions only grow, by less than a lap between two calls, so
// this replaces a division per record.
inline uint64_t OffsetOf(uint64_t pos, uint64_t& base, uint64_t cap) {
    uint64_t off = pos - base;
    if (off >= cap) {
        base += cap;
        off -= cap;
    }
    return off;
}
}  // namespace orv_ring_detail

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

inline void* orv_ring_write_alloc(orv_ring* ring, uint64_t size, uint32_t align) {
    if (!ring || align == 0 || align > 8 || (align & (align - 1)) != 0)
        return nullptr;
    const uint64_t cap = ring->capacity;
    const uint64_t need = orv_ring_detail::kHeader + orv_ring_detail::RoundUp8(size);
    // Up to half the capacity an empty ring always takes the record, wherever it
    // stands, so a writer waiting for room can never wait forever.
    if (size > UINT32_MAX || need > cap / 2)
        return nullptr;
    const uint64_t head = ring->head.load(std::memory_order_relaxed);
    const uint64_t off = orv_ring_detail::OffsetOf(head, ring->headLap, cap);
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
        auto* pad = reinterpret_cast<orv_ring_detail::RecordHeader*>(at);
        pad->size = 0;
        pad->flags = orv_ring_detail::kPadFlag;
        at = ring->base;
    }
    auto* hdr = reinterpret_cast<orv_ring_detail::RecordHeader*>(at);
    hdr->size = static_cast<uint32_t>(size);
    hdr->flags = 0;
    ring->pendingHead = head + total;
    // The records that follow go to the bytes after this one, last touched a lap ago by
    // the reader's processor: fetched for writing while this record is filled.
    const auto ahead = static_cast<uint64_t>(at - ring->base) + orv_ring_detail::kHeader +
                       orv_ring_detail::kWritePrefetch;
    if (ahead < cap)
        __builtin_prefetch(ring->base + ahead, 1);
    unsigned char* data = at + orv_ring_detail::kHeader;
    const uint32_t number = ring->recordNo + 1;
    if (size >= 4)
        std::memcpy(data, &number, 4);
    return data;
}

inline void orv_ring_write_finish(orv_ring* ring) {
    if (!ring || ring->pendingHead == ring->head.load(std::memory_order_relaxed))
        return;
    ++ring->recordNo;
    ring->head.store(ring->pendingHead, std::memory_order_release);
}

inline int orv_ring_read_get(orv_ring* ring, orv_ring_buf* buf) {
    if (!ring || !buf)
        return -1;
    const uint64_t cap = ring->capacity;
    uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    if (tail == ring->readerHead) {
        ring->readerHead = ring->head.load(std::memory_order_acquire);
        if (tail == ring->readerHead)
            return -1;
    }
    uint64_t off = orv_ring_detail::OffsetOf(tail, ring->tailLap, cap);
    auto* hdr = reinterpret_cast<const orv_ring_detail::RecordHeader*>(ring->base + off);
    if (hdr->flags & orv_ring_detail::kPadFlag) {
        // Padding and the record after it were published together.
        tail += cap - off;
        off = 0;
        hdr = reinterpret_cast<const orv_ring_detail::RecordHeader*>(ring->base);
    }
    buf->data = ring->base + off + orv_ring_detail::kHeader;
    buf->size = hdr->size;
    ring->pendingTail = tail + orv_ring_detail::kHeader + orv_ring_detail::RoundUp8(hdr->size);
    ring->reading = true;
    return 0;
}

inline void orv_ring_read_finish(orv_ring* ring) {
    if (!ring || !ring->reading)
        return;
    ring->reading = false;
    ring->tail.store(ring->pendingTail, std::memory_order_release);
}
