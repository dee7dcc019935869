#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "utilif/PacketRing.h"

namespace {

struct RingDeleter {
    void operator()(orv_ring* r) const { orv_ring_destroy(r); }
};
using RingPtr = std::unique_ptr<orv_ring, RingDeleter>;

// Writes one record whose bytes all derive from seq (its address into *at when given);
// false when the ring is full.
bool Put(orv_ring* ring, uint64_t seq, uint32_t size, unsigned char** at = nullptr) {
    auto* p = static_cast<unsigned char*>(orv_ring_write_alloc(ring, size, 8));
    if (!p)
        return false;
    if (at)
        *at = p;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    std::memset(p, static_cast<int>(seq * 31 + size), size);
    if (size >= 8)
        std::memcpy(p, &seq, 8);
    orv_ring_write_finish(ring);
    return true;
}

// Reads and checks one record of Put; returns its sequence number, or -1 when empty.
int64_t Take(orv_ring* ring, uint64_t expectSeq) {
    orv_ring_buf buf{};
    if (orv_ring_read_get(ring, &buf) != 0)
        return -1;
    auto* p = static_cast<const unsigned char*>(buf.data);
    const uint32_t size = static_cast<uint32_t>(buf.size);
    uint64_t seq = expectSeq;
    size_t from = 0;
    if (size >= 8) {
        std::memcpy(&seq, p, 8);
        from = 8;
    }
    const auto fill = static_cast<unsigned char>(seq * 31 + size);
    for (size_t i = from; i < size; ++i) {
        if (p[i] != fill) {
            ADD_FAILURE() << "record " << seq << " corrupt at byte " << i;
            break;
        }
    }
    orv_ring_read_finish(ring);
    return static_cast<int64_t>(seq);
}

}  // namespace

TEST(PacketRingTest, CapacityIsRoundedAndTooSmallRingsAreRefused) {
    const struct {
        uint64_t asked;
        uint64_t capacity;  // 0: refused
    } cases[] = {{0, 0}, {63, 0}, {64, 64}, {100, 96}, {1 << 20, 1 << 20}};
    for (const auto& c : cases) {
        RingPtr ring(orv_ring_init(c.asked));
        EXPECT_EQ(ring != nullptr, c.capacity != 0) << c.asked;
        EXPECT_EQ(orv_ring_capacity(ring.get()), c.capacity) << c.asked;
    }
}

TEST(PacketRingTest, RecordsComeBackInOrderWithSizesAndNumbers) {
    RingPtr ring(orv_ring_init(4096));
    orv_ring_buf buf{};
    EXPECT_EQ(orv_ring_read_get(ring.get(), &buf), -1);

    const uint32_t sizes[] = {0, 1, 4, 7, 8, 33, 100};
    for (uint32_t s : sizes) {
        auto* p = orv_ring_write_alloc(ring.get(), s, 8);
        ASSERT_NE(p, nullptr);
        if (s >= 4)
            std::memset(static_cast<char*>(p) + 4, 'x', s - 4);
        orv_ring_write_finish(ring.get());
    }
    // An unpublished reservation stays invisible.
    ASSERT_NE(orv_ring_write_alloc(ring.get(), 16, 8), nullptr);

    uint32_t number = 0;
    for (uint32_t s : sizes) {
        ++number;
        ASSERT_EQ(orv_ring_read_get(ring.get(), &buf), 0);
        EXPECT_EQ(buf.size, s);
        if (s >= 4) {
            uint32_t n;
            std::memcpy(&n, buf.data, 4);
            EXPECT_EQ(n, number) << "record number of size " << s;
        }
        // Reading again without finishing gives the same record.
        orv_ring_buf again{};
        ASSERT_EQ(orv_ring_read_get(ring.get(), &again), 0);
        EXPECT_EQ(again.data, buf.data);
        orv_ring_read_finish(ring.get());
    }
    EXPECT_EQ(orv_ring_read_get(ring.get(), &buf), -1);
}

TEST(PacketRingTest, RefusesWhenFullAndBadRequests) {
    RingPtr ring(orv_ring_init(1024));
    // Header 8 + 120 bytes: eight records fill the 1024 bytes exactly.
    int stored = 0;
    while (Put(ring.get(), stored, 120))
        ++stored;
    EXPECT_EQ(stored, 8);
    EXPECT_EQ(orv_ring_write_alloc(ring.get(), 1, 8), nullptr);
    // One record read makes room for one more.
    EXPECT_EQ(Take(ring.get(), 0), 0);
    EXPECT_TRUE(Put(ring.get(), 8, 120));
    EXPECT_FALSE(Put(ring.get(), 9, 1));

    // The largest record is what an empty ring takes, wherever its head stands; one
    // byte more is never taken.
    for (uint64_t asked : {1024, 1000, 100}) {
        RingPtr r(orv_ring_init(asked));
        const uint64_t max = orv_ring_max_record(r.get());
        for (uint64_t seq = 0; seq < 20; ++seq) {
            SCOPED_TRACE(testing::Message() << asked << " round " << seq);
            EXPECT_EQ(orv_ring_write_alloc(r.get(), max + 1, 8), nullptr);
            ASSERT_TRUE(Put(r.get(), seq, static_cast<uint32_t>(max)));
            ASSERT_EQ(Take(r.get(), seq), static_cast<int64_t>(seq));
            // A small record moves the head on for the next round.
            ASSERT_TRUE(Put(r.get(), seq, 16));
            ASSERT_EQ(Take(r.get(), seq), static_cast<int64_t>(seq));
        }
    }
    RingPtr other(orv_ring_init(1024));
    EXPECT_EQ(orv_ring_max_record(other.get()), 504u);
    EXPECT_EQ(orv_ring_max_record(nullptr), 0u);
    EXPECT_EQ(orv_ring_write_alloc(other.get(), 505, 8), nullptr) << "more than half";
    EXPECT_NE(orv_ring_write_alloc(other.get(), 504, 8), nullptr);
    EXPECT_EQ(orv_ring_write_alloc(other.get(), 8, 3), nullptr) << "alignment not a power of 2";
    EXPECT_EQ(orv_ring_write_alloc(other.get(), 8, 16), nullptr) << "alignment above 8";
    EXPECT_EQ(orv_ring_write_alloc(nullptr, 8, 8), nullptr);
}

TEST(PacketRingTest, WrapsAroundWithoutLosingOrSplittingRecords) {
    // Sizes chosen so that records keep landing across the end of a small ring.
    RingPtr ring(orv_ring_init(1000));
    std::mt19937 rng(7);
    uint64_t written = 0, read = 0;
    while (read < 20000) {
        const uint32_t size = rng() % 480;
        if (Put(ring.get(), written, size)) {
            ++written;
        } else {
            // An empty ring always takes a record of up to half its size.
            ASSERT_NE(written, read) << "refused on an empty ring";
        }
        if (rng() % 2 || written - read > 3) {
            int64_t got;
            while ((got = Take(ring.get(), read)) >= 0) {
                ASSERT_EQ(static_cast<uint64_t>(got), read);
                ++read;
            }
        }
    }
}

TEST(PacketRingTest, RewindStartsAgainAtTheBeginningOnceTheReaderIsPastHalfTheRing) {
    // Twenty records put the head 20 * 112 = 2240 bytes into a 4096-byte ring; half of it
    // is 2048 bytes, 18.3 records.
    const struct {
        uint64_t read;  // records taken before the rewind
        uint32_t size;
        bool atStart;  // the twenty-first record takes the first record's place
    } cases[] = {{20, 100, true}, {20, 2000, true}, {19, 100, true}, {18, 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.read << " read, size " << c.size);
        RingPtr ring(orv_ring_init(4096));
        unsigned char* start = nullptr;
        uint64_t seq = 0;
        for (; seq < 20; ++seq)
            ASSERT_TRUE(Put(ring.get(), seq, 100, seq == 0 ? &start : nullptr));
        uint64_t read = 0;
        for (; read < c.read; ++read)
            ASSERT_EQ(Take(ring.get(), read), static_cast<int64_t>(read));
        orv_ring_write_rewind(ring.get());
        unsigned char* at = nullptr;
        ASSERT_TRUE(Put(ring.get(), seq++, c.size, &at));
        EXPECT_EQ(at == start, c.atStart);
        ASSERT_TRUE(Put(ring.get(), seq++, 100));
        // Nothing lost or reordered across the jump.
        for (; read < seq; ++read)
            ASSERT_EQ(Take(ring.get(), read), static_cast<int64_t>(read));
        EXPECT_EQ(Take(ring.get(), 0), -1);
    }
    // With unread records across the end the writer is at the start already.
    RingPtr ring(orv_ring_init(4096));
    uint64_t seq = 0, read = 0;
    for (; seq < 30; ++seq)
        ASSERT_TRUE(Put(ring.get(), seq, 100));
    for (; read < 30; ++read)
        ASSERT_EQ(Take(ring.get(), read), static_cast<int64_t>(read));
    unsigned char* at = nullptr;
    for (; seq < 40; ++seq)
        ASSERT_TRUE(Put(ring.get(), seq, 100, &at));  // the last ones past the end
    orv_ring_write_rewind(ring.get());
    unsigned char* next = nullptr;
    ASSERT_TRUE(Put(ring.get(), seq++, 100, &next));
    EXPECT_EQ(next, at + 112);
    for (; read < seq; ++read)
        ASSERT_EQ(Take(ring.get(), read), static_cast<int64_t>(read));
    orv_ring_write_rewind(nullptr);
}

// One producer and one consumer thread move millions of records of random sizes, the
// producer rewinding before every few records, in a ring that the consumer keeps
// almost empty and in one that is often full.
TEST(PacketRingTest, ProducerAndConsumerThreadsLoseAndReorderNothing) {
    for (const unsigned pauseEvery : {0u, 5000u}) {
        SCOPED_TRACE(pauseEvery);
        constexpr uint64_t kRecords = 2'000'000;
        RingPtr ring(orv_ring_init(64 * 1024));
        std::atomic<bool> done{false};
        std::thread producer([&] {
            std::mt19937 rng(11);
            for (uint64_t seq = 0; seq < kRecords;) {
                // Mostly small records, now and then a large one, as captured traffic looks.
                const uint32_t size = rng() % 64 == 0 ? 8 + rng() % 9000 : 8 + rng() % 120;
                if (seq % 4 == 0)
                    orv_ring_write_rewind(ring.get());
                while (!Put(ring.get(), seq, size))
                    std::this_thread::yield();
                ++seq;
            }
            done.store(true);
        });
        uint64_t next = 0, misordered = 0;
        for (;;) {
            const bool finished = done.load();
            const int64_t got = Take(ring.get(), next);
            if (got < 0) {
                if (finished)
                    break;
                std::this_thread::yield();
                continue;
            }
            if (static_cast<uint64_t>(got) != next)
                ++misordered;
            ++next;
            if (pauseEvery && next % pauseEvery == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let it fill
        }
        producer.join();
        EXPECT_EQ(misordered, 0u);
        EXPECT_EQ(next, kRecords);
        orv_ring_buf buf{};
        EXPECT_EQ(orv_ring_read_get(ring.get(), &buf), -1);
    }
}
