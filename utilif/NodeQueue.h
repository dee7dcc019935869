// The node client's memory queue: bytes addressed by stream position, kept in blocks of a
// fixed size that are reused once everything in them is released. A run of bytes taken
// by one Append never crosses a block, so a message can be built in place and read back
// in one piece; nothing already queued is ever moved. One thread uses a queue.
//
// The bytes may be sent by reference (StreamSocket::SendPinned): a block is written again
// only after its bytes are released, which the caller does once the peer has them. A
// connection that ends before that may still have its peer read them, so Retire keeps
// the blocks holding bytes from ever being reused: they go back to the system when
// released, their addresses are not handed out again while its references last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "utilif/StreamSocket.h"

namespace halden_orvane {

class NodeQueue {
  public:
    static constexpr size_t kBlockBytes = 2u << 20;

    explicit NodeQueue(size_t blockBytes = kBlockBytes) : blockBytes_(blockBytes) {}
    NodeQueue(const NodeQueue&) = delete;
    NodeQueue& operator=(const NodeQueue&) = delete;

    // Stream positions of the oldest byte held and after the newest one.
    uint64_t Begin() const { return begin_; }
    uint64_t End() const { return end_; }
    size_t Bytes() const { return static_cast<size_t>(end_ - begin_); }

    // Room for n contiguous bytes at End(), which moves by n; valid until the bytes are
    // released or taken back.
    unsigned char* Append(size_t n);
    // Takes back the last n bytes appended.
    void Unappend(size_t n);
    // The byte at pos, Begin() <= pos < End(); what one Append took follows it in place.
    const unsigned char* At(uint64_t pos) const;
    // Drops everything before pos (at most End()).
    void ReleaseTo(uint64_t pos);
    // Drops everything: Begin() becomes End().
    void Clear() { ReleaseTo(end_); }
    // The blocks that hold bytes now are given back to the system when released instead
    // of being reused, and no more is appended to them.
    void Retire();
    // Slices of [from, to) in order, at most max of them; how many were filled.
    size_t Gather(uint64_t from, uint64_t to, IoSlice* out, size_t max) const;

  private:
    // Blocks are mappings of their own (utilif/PageMemory.h), of large pages where the
    // system gives them: a send by reference takes and gives back a reference to every
    // page it covers, and large ones took a quarter off the kernel's part of the upload
    // thread's time.
    struct Unmap {
        size_t size;  // no initializer: it would keep the type from being default-made here
        void operator()(unsigned char* p) const;
    };
    struct Block {
        std::unique_ptr<unsigned char, Unmap> data;
        size_t size = 0;
        uint64_t pos = 0;  // stream position of data[0]
        size_t used = 0;
        bool retired = false;
    };
    // Index of the block holding pos.
    size_t Find(uint64_t pos) const;
    void Recycle(Block&& b);

    size_t blockBytes_;
    std::deque<Block> blocks_;  // oldest first
    std::vector<Block> spare_;  // released, reused newest first while their lines are warm
    uint64_t begin_ = 0;
    uint64_t end_ = 0;
};

}  // namespace halden_orvane
