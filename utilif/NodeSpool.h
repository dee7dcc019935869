// Disk spool of the node client: messages that wait for the engine, in order, in segment
// files of one directory. Messages are appended in large sequential writes; a segment
// is rotated once it passes 16 MiB and deleted as soon as every message in it is
// acknowledged. Opening a spool reads every segment back, so that a record torn by a
// crash is found, cut off and reported; what was spooled by an earlier run is delivered
// by this one. The directory also keeps a reservation of sequence numbers, so that a
// new run never numbers a message with a sequence number an earlier run used.
//
// On disk a record is a 16-byte prefix (sequence number u64, CRC-32 of the frame u32,
// "ORVS"), all big-endian, then the wire frame of docs/node-wire-format.md (8-byte
// header, payload). One thread uses a spool; the reservation is renewed on a thread of
// the spool's own, so that the user's thread does not wait for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halden_orvane {

class NodeSpool {
  public:
    static constexpr size_t kPrefix = 16;
    static constexpr uint64_t kSegmentBytes = 16u << 20;
    // Sequence numbers reserved on disk ahead of use, renewed when half of them are
    // used: a crash skips at most this many, and at millions of messages a second a
    // renewal is due every few minutes only.
    static constexpr uint64_t kReserveAhead = uint64_t{1} << 32;

    NodeSpool() = default;
    ~NodeSpool();
    NodeSpool(const NodeSpool&) = delete;
    NodeSpool& operator=(const NodeSpool&) = delete;

    // Opens dir (created when missing) for at most maxBytes of records; maxBytes 0 keeps
    // only the sequence reservation and leaves any segments alone. Torn records are
    // cut off and logged. False when the directory cannot be used.
    bool Open(const std::string& dir, uint64_t maxBytes);
    bool IsOpen() const { return !dir_.empty(); }
    // Ends the reservation at next (the first sequence number not used), records that
    // every message up to acked was delivered (a later run skips those), and closes.
    void Close(uint64_t next, uint64_t acked);

    // The first sequence number this run may use: above every spooled message and
    // every number reserved by an earlier run.
    uint64_t FirstSeq() const { return firstFree_; }
    // Called with each sequence number taken (growing); starts a renewal of the
    // reservation when half of it is used. Waits for the disk only when seq reached
    // the end of the reservation on disk while a renewal is being written (one that
    // failed is logged and tried again each second; the numbers meanwhile go on).
    void NoteSeq(uint64_t seq);
    // Numbers below this are reserved on disk.
    uint64_t ReservedEnd() const { return durable_.load(std::memory_order_acquire); }
    // Times NoteSeq waited for a renewal to reach the disk.
    uint64_t ReservationWaits() const;
    // Runs on the renewal thread before each renewal is written (set before Open):
    // lets a test stand for a slow disk.
    void SetRenewalHook(std::function<void()> hook) { renewalHook_ = std::move(hook); }

    // Appends records (already in the disk form, count of them) after everything held;
    // false when they do not fit or the write failed.
    bool Append(const unsigned char* records, size_t bytes, uint64_t count, uint64_t firstSeq,
                uint64_t lastSeq);
    // Like Append, but before everything held: for messages older than all segments.
    bool Prepend(const unsigned char* records, size_t bytes, uint64_t count, uint64_t firstSeq,
                 uint64_t lastSeq);
    // Bytes that still fit within the bound.
    uint64_t Room() const { return max_ > bytes_ ? max_ - bytes_ : 0; }

    // Hands unread records in order to take (sequence number, wire frame, its size)
    // until about maxBytes of frames were handed; the bytes handed. A record found
    // corrupt while reading is skipped and counted in Corrupt().
    size_t Read(size_t maxBytes,
                const std::function<void(uint64_t, const unsigned char*, size_t)>& take);
    // Deletes every segment read to its end whose messages are all at or below acked.
    void Release(uint64_t acked);

    uint64_t HeldMessages() const { return held_; }      // on disk, read or not
    uint64_t UnreadMessages() const { return unread_; }  // not yet handed out
    uint64_t TornRecords() const { return torn_; }       // cut off when opened
    uint64_t Corrupt() const { return corrupt_; }
    // Sequence numbers of the first and the last message on disk (0 when none).
    uint64_t FirstHeldSeq() const;
    uint64_t LastHeldSeq() const;

    // Fills the prefix of a record whose wire frame of frameLen bytes follows it.
    static void Seal(unsigned char* record, uint64_t seq, size_t frameLen);
    // The sequence number of a record, and its length (0 when it is not whole).
    static uint64_t RecordSeq(const unsigned char* record);
    static size_t RecordLength(const unsigned char* record, size_t avail);

  private:
    struct Segment {
        std::string path;
        uint64_t firstSeq = 0;
        uint64_t lastSeq = 0;
        uint64_t bytes = 0;
        uint64_t messages = 0;  // records of undelivered messages
        uint64_t readOffset = 0;
        uint64_t readMessages = 0;
    };
    // Reads a segment through, cutting a torn tail; false when it holds nothing.
    bool Scan(Segment& seg);
    bool WriteSegment(Segment& seg, const unsigned char* records, size_t bytes, uint64_t count,
                      uint64_t lastSeq, bool create);
    bool WriteReservation(uint64_t upTo, uint64_t acked);
    void RenewLoop();
    void StopRenewal();
    std::string SegmentPath(uint64_t firstSeq) const;

    std::string dir_;
    uint64_t max_ = 0;
    std::deque<Segment> segments_;
    uint64_t bytes_ = 0;
    uint64_t held_ = 0;
    uint64_t unread_ = 0;
    uint64_t torn_ = 0;
    uint64_t corrupt_ = 0;
    uint64_t firstFree_ = 1;
    std::atomic<uint64_t> durable_{0};  // sequence numbers below this are reserved on disk
    uint64_t skip_ = 0;  // records up to this number were delivered by an earlier run
    int appendFd_ = -1;  // open on the last segment
    int readFd_ = -1;    // open on the first unread segment
    std::string readPath_;
    std::vector<unsigned char> readBuf_;
    size_t readStart_ = 0, readEnd_ = 0;

    // The renewal thread writes the reservation up to wanted_; attempted_ is the end of
    // its last write, durable_ (above) of its last one that succeeded.
    std::thread renewer_;
    mutable std::mutex renewMtx_;
    std::condition_variable renewCv_;  // wakes the renewal thread
    std::condition_variable doneCv_;   // a write ended
    uint64_t wanted_ = 0;
    uint64_t attempted_ = 0;
    uint64_t waits_ = 0;
    bool quit_ = false;
    std::function<void()> renewalHook_;
};

}  // namespace halden_orvane
