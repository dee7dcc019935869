// Single-producer single-consumer byte ring of variable-size records.
//
// One writer thread and one reader thread may use a ring at once without locks:
// positions are published with release stores and read with acquire loads. Records
// never wrap: a reservation that does not fit before the end of the buffer skips
// to its start. No allocation happens per record; a full ring refuses the
// reservation instead of waiting.
#pragma once

#include <cstdint>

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
void* orv_ring_write_alloc(orv_ring* ring, uint64_t size, uint32_t align);
// Publishes the record of the last orv_ring_write_alloc to the reader.
void orv_ring_write_finish(orv_ring* ring);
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
int orv_ring_read_get(orv_ring* ring, orv_ring_buf* buf);
// Frees the record of the last successful orv_ring_read_get.
void orv_ring_read_finish(orv_ring* ring);
