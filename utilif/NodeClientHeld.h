// The node client's held messages, oldest first: a sequence number and the stream
// position after the message, one entry a message. A circular array that doubles when
// full: an append is a store and an index increment, and an acknowledgement releases a
// range of entries by moving the first index, where a deque would touch its block map
// once per message. One thread uses it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halden_orvane {

class NodeClientHeld {
  public:
    struct Entry {
        uint64_t seq;
        uint64_t end;  // stream position after the message
    };

    NodeClientHeld() : slots_(kFirstSlots) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The i-th oldest entry, i < size().
    const Entry& operator[](size_t i) const { return slots_[(first_ + i) & (slots_.size() - 1)]; }
    const Entry& front() const { return (*this)[0]; }
    const Entry& back() const { return (*this)[count_ - 1]; }

    void push_back(const Entry& e) {
        if (count_ == slots_.size())
            Grow();
        slots_[(first_ + count_) & (slots_.size() - 1)] = e;
        ++count_;
    }
    // Drops the n oldest entries, n <= size().
    void pop_front(size_t n) {
        first_ = (first_ + n) & (slots_.size() - 1);
        count_ -= n;
    }
    void clear() { first_ = count_ = 0; }
    // How many of the oldest entries, at most limit of them, come before the first whose
    // seq is above value.
    size_t CountUpTo(uint64_t value, size_t limit) const {
        // The entries lie in at most two runs of the array: walked without wrapping.
        const size_t most = limit < count_ ? limit : count_;
        const size_t run1 = std::min(most, slots_.size() - first_);
        const Entry* e = slots_.data() + first_;
        size_t n = 0;
        while (n < run1 && e[n].seq <= value)
            ++n;
        if (n < run1)
            return n;
        for (e = slots_.data(); n < most && e[n - run1].seq <= value;)
            ++n;
        return n;
    }

  private:
    static constexpr size_t kFirstSlots = 1024;  // a power of two, as every size after it

    void Grow() {
        std::vector<Entry> bigger(slots_.size() * 2);
        for (size_t i = 0; i < count_; ++i)
            bigger[i] = (*this)[i];
        slots_.swap(bigger);
        first_ = 0;
    }

    std::vector<Entry> slots_;
    size_t first_ = 0;
    size_t count_ = 0;
};

}  // namespace halden_orvane
