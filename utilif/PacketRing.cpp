#include "utilif/PacketRing.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr uint64_t kMinSize = 64;
using orv_ring_detail::kHeader;
}  // namespace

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
