// The node client's memory queue of blocks: what is appended is read back in order and in
// place across block boundaries, releases and take-backs, against a plain byte model.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "utilif/NodeQueue.h"

using halden_orvane::IoSlice;
using halden_orvane::NodeQueue;

namespace {

constexpr size_t kBlock = 64;  // small, so that most runs meet a block boundary

// The byte a run holds at stream position pos: distinct from its neighbours'.
unsigned char ByteAt(uint64_t pos, uint32_t run) {
    return static_cast<unsigned char>(pos * 7 + run * 13 + 1);
}

struct Model {
    uint64_t begin = 0;
    std::vector<unsigned char> bytes;               // from begin
    std::vector<std::pair<uint64_t, size_t>> runs;  // start, size of each run not released
};

std::string Gathered(const NodeQueue& q, uint64_t from, uint64_t to, size_t max) {
    std::vector<IoSlice> v(max);
    const size_t n = q.Gather(from, to, v.data(), max);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_GT(v[i].size, 0u);
        out.append(static_cast<const char*>(v[i].data), v[i].size);
    }
    return out;
}

std::string Expected(const Model& m, uint64_t from, uint64_t to) {
    return std::string(m.bytes.begin() + static_cast<std::ptrdiff_t>(from - m.begin),
                       m.bytes.begin() + static_cast<std::ptrdiff_t>(to - m.begin));
}

TEST(NodeQueueTest, ReadsBackInOrderAndInPlaceAcrossBlocksReleasesAndTakeBacks) {
    NodeQueue q(kBlock);
    Model m;
    std::mt19937 rng(18);
    uint32_t run = 0;
    for (int step = 0; step < 20000; ++step) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            // Mostly below a block, sometimes a whole block or more (a large message).
            const size_t size = rng() % 8 == 0 ? kBlock + rng() % (2 * kBlock) : 1 + rng() % kBlock;
            const uint64_t start = q.End();
            unsigned char* p = q.Append(size);
            ++run;
            for (size_t i = 0; i < size; ++i)
                p[i] = ByteAt(start + i, run);
            for (size_t i = 0; i < size; ++i)
                m.bytes.push_back(ByteAt(start + i, run));
            m.runs.emplace_back(start, size);
        } else if (op == 5 && !m.runs.empty()) {
            const size_t size = m.runs.back().second;
            q.Unappend(size);
            m.bytes.resize(m.bytes.size() - size);
            m.runs.pop_back();
        } else if (op == 6 && !m.runs.empty()) {
            // Release whole runs, as acknowledgements do.
            const size_t k = 1 + rng() % m.runs.size();
            const uint64_t to = k == m.runs.size() ? q.End() : m.runs[k].first;
            q.ReleaseTo(to);
            m.bytes.erase(m.bytes.begin(),
                          m.bytes.begin() + static_cast<std::ptrdiff_t>(to - m.begin));
            m.begin = to;
            m.runs.erase(m.runs.begin(), m.runs.begin() + static_cast<std::ptrdiff_t>(k));
        } else if (op == 7 && rng() % 50 == 0) {
            q.Clear();
            m.begin += m.bytes.size();
            m.bytes.clear();
            m.runs.clear();
        } else if (!m.bytes.empty()) {
            // A sub-range, as a partly written stream continues; max slices at most.
            const uint64_t a = m.begin + rng() % m.bytes.size();
            const uint64_t b = a + 1 + rng() % (m.begin + m.bytes.size() - a);
            const size_t max = 1 + rng() % 4;
            const std::string got = Gathered(q, a, b, max);
            const std::string want = Expected(m, a, b);
            ASSERT_LE(got.size(), want.size()) << "step " << step;
            ASSERT_EQ(got, want.substr(0, got.size())) << "step " << step;
            if (max >= 4 && b - a <= kBlock) {
                ASSERT_EQ(got, want) << "step " << step << ": a short range in few slices";
            }
        }
        ASSERT_EQ(q.Begin(), m.begin) << "step " << step;
        ASSERT_EQ(q.End(), m.begin + m.bytes.size()) << "step " << step;
        ASSERT_EQ(q.Bytes(), m.bytes.size()) << "step " << step;
        // Every run is whole where At finds its first byte.
        for (const auto& [start, size] : m.runs) {
            const unsigned char* p = q.At(start);
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), size),
                      Expected(m, start, start + size))
                << "step " << step << ", run at " << start;
        }
    }
    // Gathering enough slices yields everything in one go.
    EXPECT_EQ(Gathered(q, q.Begin(), q.End(), 1 + q.Bytes()), Expected(m, m.begin, q.End()));
}

TEST(NodeQueueTest, NothingQueuedMovesWhileMoreIsAppendedOrReleased) {
    NodeQueue q(kBlock);
    std::vector<std::pair<const unsigned char*, uint64_t>> kept;  // pointer, position
    for (uint32_t i = 0; i < 500; ++i) {
        const size_t size = 1 + (i * 37) % (kBlock + 20);
        const uint64_t start = q.End();
        unsigned char* p = q.Append(size);
        for (size_t k = 0; k < size; ++k)
            p[k] = ByteAt(start + k, i);
        kept.emplace_back(p, start);
        if (i % 10 == 9) {
            // Release the older half of what is kept.
            const size_t drop = kept.size() / 2;
            q.ReleaseTo(kept[drop].second);
            kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        for (const auto& [ptr, pos] : kept)
            ASSERT_EQ(q.At(pos), ptr) << "append " << i;
    }
}

}  // namespace
