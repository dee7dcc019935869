// The node client's held messages, oldest first: a sequence number and the stream
// position after the message, one entry a message. Both grow from one entry to the next
// (the client numbers and queues in order), so the counts an acknowledgement or a write
// asks for are binary searches, not walks over every message. The entries lie in one
// run of an array that slides: an acknowledgement moves its start, an append past its
// end moves what is held back to the front (or doubles the array when over half of it
// is held), and a batch reserves its room once, so that each of its appends is a store
// and an increment. One thread uses it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace halden_orvane {

class NodeClientHeld {
  public:
    struct Entry {
        uint64_t seq;
        uint64_t end;  // stream position after the message
    };

    NodeClientHeld() : slots_(new Entry[kFirstSlots]), cap_(kFirstSlots) {
        first_ = last_ = slots_.get();
    }
    NodeClientHeld(const NodeClientHeld&) = delete;
    NodeClientHeld& operator=(const NodeClientHeld&) = delete;

    size_t size() const { return static_cast<size_t>(last_ - first_); }
    bool empty() const { return first_ == last_; }
    // The i-th oldest entry, i < size().
    const Entry& operator[](size_t i) const { return first_[i]; }
    const Entry& front() const { return first_[0]; }
    const Entry& back() const { return last_[-1]; }

    void push_back(const Entry& e) {
        Reserve(1);
        *last_++ = e;
    }
    // Room for n more entries, so that the next n AppendReserved need no check.
    void Reserve(size_t n) {
        if (static_cast<size_t>(slots_.get() + cap_ - last_) < n)
            MakeRoom(n);
    }
    // push_back within the room of the last Reserve.
    void AppendReserved(uint64_t seq, uint64_t end) {
        last_->seq = seq;
        last_->end = end;
        ++last_;
    }
    // Drops the n oldest entries, n <= size().
    void pop_front(size_t n) {
        first_ += n;
        if (first_ == last_)
            clear();  // the next ones go where the lines are warm
    }
    void clear() { first_ = last_ = slots_.get(); }
    // How many of the oldest entries, at most limit of them, have a seq up to value.
    size_t CountUpTo(uint64_t value, size_t limit) const {
        const Entry* from = first_;
        const Entry* until = first_ + std::min(limit, size());
        return static_cast<size_t>(
            std::partition_point(from, until, [value](const Entry& e) { return e.seq <= value; }) -
            first_);
    }
    // How many of the oldest entries end at pos or before, given that the first from of
    // them do (from is taken as size() when above it).
    size_t CountEndingBy(uint64_t pos, size_t from) const {
        const Entry* known = first_ + std::min(from, size());
        const Entry* until = last_;
        return static_cast<size_t>(
            std::partition_point(known, until, [pos](const Entry& e) { return e.end <= pos; }) -
            first_);
    }

  private:
    static constexpr size_t kFirstSlots = 1024;

    void MakeRoom(size_t n) {
        const size_t held = size();
        if (held + n > cap_ / 2) {
            // Doubled until at most half is taken: every entry is moved a bounded number
            // of times on average, whether the array grows or slides.
            size_t cap = cap_;
            while (held + n > cap / 2)
                cap *= 2;
            std::unique_ptr<Entry[]> bigger(new Entry[cap]);
            std::memcpy(bigger.get(), first_, held * sizeof(Entry));
            slots_ = std::move(bigger);
            cap_ = cap;
        } else {
            std::memmove(slots_.get(), first_, held * sizeof(Entry));
        }
        first_ = slots_.get();
        last_ = first_ + held;
    }

    std::unique_ptr<Entry[]> slots_;
    size_t cap_;
    Entry* first_;
    Entry* last_;
};

}  // namespace halden_orvane
