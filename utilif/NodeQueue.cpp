#include "utilif/NodeQueue.h"

#include <algorithm>

#include "utilif/PageMemory.h"

namespace halden_orvane {

namespace {
// Released blocks kept for reuse, as many as the node client's default memory bound
// holds: a window that size, held until acknowledged, then cycles through the same pages
// instead of mapping (and faulting in) new ones. Spares only come from blocks that were
// in use at once, so they never raise the peak.
constexpr size_t kSpareBlocks = 8;
}  // namespace

void NodeQueue::Unmap::operator()(unsigned char* p) const {
    UnmapPages(p, size);
}

unsigned char* NodeQueue::Append(size_t n) {
    if (blocks_.empty() || blocks_.back().retired ||
        blocks_.back().size - blocks_.back().used < n) {
        if (!blocks_.empty() && blocks_.back().used == 0) {
            Recycle(std::move(blocks_.back()));
            blocks_.pop_back();
        }
        Block b;
        if (n <= blockBytes_ && !spare_.empty()) {
            b = std::move(spare_.back());
            spare_.pop_back();
        } else {
            // Fresh pages: first touched by what is queued.
            b.size = std::max(n, blockBytes_);
            b.data = std::unique_ptr<unsigned char, Unmap>(
                static_cast<unsigned char*>(MapPages(b.size, true)), Unmap{b.size});
            if (!b.data)
                throw std::bad_alloc();
        }
        b.pos = end_;
        b.used = 0;
        blocks_.push_back(std::move(b));
    }
    Block& b = blocks_.back();
    unsigned char* p = b.data.get() + b.used;
    b.used += n;
    end_ += n;
    return p;
}

void NodeQueue::Unappend(size_t n) {
    n = std::min<size_t>(n, Bytes());
    while (n > 0) {
        Block& b = blocks_.back();
        const size_t take = std::min(n, b.used);
        b.used -= take;
        end_ -= take;
        n -= take;
        if (b.used == 0 && blocks_.size() > 1) {
            Recycle(std::move(b));
            blocks_.pop_back();
        }
    }
}

size_t NodeQueue::Find(uint64_t pos) const {
    // Few blocks are held (the memory bound over the block size): a linear walk from
    // the oldest, where the writer and the readers of the queue mostly are.
    size_t i = 0;
    while (i + 1 < blocks_.size() && blocks_[i].pos + blocks_[i].used <= pos)
        ++i;
    return i;
}

const unsigned char* NodeQueue::At(uint64_t pos) const {
    const Block& b = blocks_[Find(pos)];
    return b.data.get() + (pos - b.pos);
}

void NodeQueue::ReleaseTo(uint64_t pos) {
    begin_ = std::clamp(pos, begin_, end_);
    while (!blocks_.empty() && blocks_.front().pos + blocks_.front().used <= begin_) {
        if (blocks_.size() == 1 && !blocks_.front().retired) {
            // Empty now: the newest block starts again at its beginning.
            blocks_.front().pos = end_;
            blocks_.front().used = 0;
            break;
        }
        Recycle(std::move(blocks_.front()));
        blocks_.pop_front();
    }
}

size_t NodeQueue::Gather(uint64_t from, uint64_t to, IoSlice* out, size_t max) const {
    size_t n = 0;
    if (from >= to || blocks_.empty())
        return 0;
    for (size_t i = Find(from); i < blocks_.size() && n < max && from < to; ++i) {
        const Block& b = blocks_[i];
        const uint64_t blockEnd = b.pos + b.used;
        if (blockEnd <= from)
            continue;
        const uint64_t until = std::min(to, blockEnd);
        out[n++] = {b.data.get() + (from - b.pos), static_cast<size_t>(until - from)};
        from = until;
    }
    return n;
}

void NodeQueue::Retire() {
    for (Block& b : blocks_)
        b.retired = b.retired || b.used > 0;
}

void NodeQueue::Recycle(Block&& b) {
    if (!b.retired && b.size == blockBytes_ && spare_.size() < kSpareBlocks)
        spare_.push_back(std::move(b));
}

}  // namespace halden_orvane
