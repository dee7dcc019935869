// Client of an engine node's data port: delivers typed messages over TCP, or TLS
// when the channel is 2, in the framing of docs/node-wire-format.md.
//
// Every message keeps a sequence number and stays in the client until the engine
// acknowledges it; after a reconnect what was not acknowledged is sent again, in order,
// before anything newer. Messages wait in memory first and, while the engine is away or
// slower than the traffic, in a bounded disk spool; a missing engine is probed at the
// probe interval (2 s). Send never blocks for longer than the send time-out. What the
// bounds cannot hold is dropped and counted, so that at any time
// restored + queued = delivered + dropped + spooled. One thread uses a client at a time;
// GetStats and Interrupt may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "utilif/NodeClientHeld.h"
#include "utilif/NodeQueue.h"
#include "utilif/StreamSocket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace halden_orvane {

class IpEndPoint;
class NodeSpool;

enum : int {
    NODE_OPT_HOST = 1,             // const char*: the engine's numeric address
    NODE_OPT_ENDPOINT = 2,         // const IpEndPoint*: the engine's address (its port is not used)
    NODE_OPT_DATA_PORT = 3,        // int: the port connected to
    NODE_OPT_CHAN = 4,             // int: 1 plain TCP, 2 TLS
    NODE_OPT_SSID = 5,             // const char*: this agent's SSID, sent in the hello
    NODE_OPT_SEND_TIMEOUT = 6,     // int: longest wait of one call in ms (0: 1000)
    NODE_OPT_CERT_FILE = 7,        // const char*: PEM with this agent's certificate and key (TLS)
    NODE_OPT_CA_FILE = 8,          // const char*: CA certificates the engine is verified with (TLS)
    NODE_OPT_SPOOL_DIR = 9,        // const char*: directory of the disk spool ("": none)
    NODE_OPT_SPOOL_SIZE = 10,      // int: bound of the disk spool in MiB (0: no disk spool)
    NODE_OPT_PROBE_INTERVAL = 11,  // int: ms between connection attempts, 100 to 2000 (0: 2000)
    NODE_OPT_WAIT = 12,            // int: 1 waits for room instead of spooling to disk
    NODE_OPT_MEMORY_SIZE = 13,     // int: bytes of messages held in memory (0: 16 MiB)
};

class NodeClient {
  public:
    // Memory first, then disk: a few seconds of live traffic, and a bound on the agent's
    // memory whatever the engine does.
    static constexpr size_t kDefaultMemoryBytes = 16u << 20;
    // Length (4 bytes, big-endian), type and 3 zero bytes before every message.
    static constexpr size_t kFrameHeaderBytes = 8;

    struct Stats {
        uint64_t queued = 0;       // messages accepted by Send and Commit
        uint64_t delivered = 0;    // messages the engine acknowledged
        uint64_t dropped = 0;      // messages refused, or given up when the bounds were full
        uint64_t connects = 0;     // connections established
        uint64_t spooled = 0;      // messages held now, in memory or on disk
        uint64_t spooledDisk = 0;  // of those, on disk
        uint64_t restored = 0;     // messages an earlier run left in the disk spool
        uint64_t resent = 0;       // messages written again on a later connection
        uint64_t alreadyHeld = 0;  // not sent again: the engine said it held them
        uint64_t torn = 0;         // torn records cut off the disk spool when it was opened
    };

    NodeClient();
    // Closes (see Close).
    ~NodeClient();
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;

    // Sets a numeric option; 0, or -1 for an unknown option or a bad value.
    int SetOption(int option, int value);
    // Sets a text option (host, SSID, file names); 0 or -1.
    int SetOption(int option, const char* value);
    // Sets the engine's address from an end point; 0 or -1.
    int SetOption(int option, const IpEndPoint* value);

    // Opens the disk spool and takes the first sequence number (done by the first
    // message or flush otherwise): a sender that must not wait for the disk calls it
    // before traffic comes. Later calls do nothing until Close.
    void Prepare();

    // Queues one message of up to 16 MiB; 0 when queued, -1 when dropped (too large, or
    // no room in memory nor in the spool) or, with NODE_OPT_WAIT, when no room came
    // within the send time-out (then WouldWait() is true and nothing is counted).
    int Send(unsigned char type, const void* data, uint64_t size);
    // Send in two steps, so that a caller can build the message in place: room for a
    // message of size bytes, or null as Send's -1. The room is valid until the next
    // call on the client.
    unsigned char* Reserve(unsigned char type, uint64_t size);
    // Queues the message written into the last Reserve's room.
    void Commit();
    // Gives the last Reserve's room back; nothing is queued or counted.
    void Cancel();

    // Reserve and Commit for many messages of one type at once, for a caller that queues
    // small messages in bursts: the messages are built in place back to back in one
    // room of the memory queue, each costing a frame header and a held entry; numbering,
    // counting and the write that may follow happen once, at CloseBatch. Any other call
    // on the client closes an open batch first.
    //
    // Opens a room of bytes (at most the memory queue's block); false when messages must
    // go through Reserve instead: a backlog on disk, or the memory bound within reach.
    bool OpenBatch(unsigned char type, size_t bytes);
    // Room in the open batch for a message of up to maxSize bytes, null when none is left
    // (or no batch is open).
    unsigned char* BatchRoom(size_t maxSize) const {
        return static_cast<size_t>(batchLimit_ - batchAt_) >= kFrameHeaderBytes + maxSize
                   ? batchAt_ + kFrameHeaderBytes
                   : nullptr;
    }
    // Adds the message of size bytes written at BatchRoom's room to the batch.
    void BatchAdd(size_t size) {
        // The frame header (length big-endian, type, three zero bytes) built in a register
        // and stored at once: built byte by byte on the stack, its reload waited for every
        // store before it, the message's bytes included, once per message.
        static_assert(kFrameHeaderBytes == 8, "one 64-bit store");
        constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
        const auto length = static_cast<uint32_t>(size);
        const uint64_t head = kLittleEndian
                                  ? uint64_t{__builtin_bswap32(length)} | uint64_t{batchType_} << 32
                                  : uint64_t{length} << 32 | uint64_t{batchType_} << 24;
        std::memcpy(batchAt_, &head, kFrameHeaderBytes);
        batchAt_ += kFrameHeaderBytes + size;
        held_.AppendReserved(nextSeq_++, batchPos_ + static_cast<uint64_t>(batchAt_ - batchBase_));
    }
    // Queues the batch's messages and gives the rest of its room back.
    void CloseBatch();
    // True when the last Reserve or Send found no room in wait mode: try again later.
    bool WouldWait() const { return wouldWait_; }
    // Connects when due and writes out what is held, waiting at most the send
    // time-out; 0 when nothing is left to write, -1 otherwise.
    int Flush();
    // Milliseconds a caller may idle before the next Flush: 0 when there is more to
    // write now, the time to the next connection attempt while messages wait, -1 when
    // nothing waits.
    int IdleMs() const;
    // Flushes, says goodbye and waits up to the send time-out for the engine's last
    // acknowledgement; what stays unacknowledged goes to the disk spool for the next
    // run, or without one counts as dropped.
    void Close();
    // Ends the waits of the current and later calls promptly (for a stop); from any thread.
    void Interrupt() { interrupted_.store(true, std::memory_order_relaxed); }
    // Lets later calls wait again (up to their time-outs), as before Interrupt.
    void ClearInterrupt() { interrupted_.store(false, std::memory_order_relaxed); }

    bool Connected() const { return sock_.IsOpen(); }
    Stats GetStats() const;

  private:
    bool Connect();
    bool TlsHandshake();
    // Ends the connection; what was not acknowledged stays held.
    void Disconnect(bool lost);
    // Writes held bytes until all are written or timeoutMs passes; false when the
    // connection ended.
    bool WriteOut(int timeoutMs);
    // Reads acknowledgements without waiting (or, until one comes, up to timeoutMs);
    // false when the connection ended.
    bool ReadAcks(int timeoutMs);
    void OnAck(uint64_t value);
    // Hands the count oldest held messages over as delivered.
    void Release(size_t count);
    // Writes from the slices in order (one control frame when control): bytes written,
    // 0 when blocked, -1 on an error.
    long IoWrite(const IoSlice* v, size_t count, bool control, bool& wantRead);
    long IoRead(unsigned char* p, size_t n, bool& wantWrite);
    uint64_t Unwritten() const { return mem_.End() - writePos_; }
    bool Backlog() const;
    bool SpoolOn() const;
    // Moves the whole memory queue to an empty disk spool (during an outage).
    void SpillMemory();
    void NoteHeld(uint64_t seq, uint64_t start);
    void LogDrops(const char* why, bool now);
    // Moves spooled messages into the memory queue while it has room.
    void Refill();
    // Writes the tail to the disk spool; what does not fit is dropped.
    void SpillTail();
    // Counts dropped messages; logs the totals at most once a second.
    void NoteDropped(uint64_t n, const char* why);
    void AppendHeld(uint64_t seq, const unsigned char* frame, size_t len);
    // After len more bytes were queued: writes while a batch's worth waits.
    void WriteWhenDue(size_t len);

    std::string host_;
    int dataPort_ = 0;
    int chan_ = 1;
    std::string ssid_;
    int sendTimeoutMs_ = 1000;
    std::string certFile_;
    std::string caFile_;
    std::string spoolDir_;
    int spoolMiB_ = 0;
    int probeMs_ = 2000;
    bool waitMode_ = false;
    size_t memLimit_ = kDefaultMemoryBytes;

    StreamSocket sock_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int64_t nextAttemptMs_ = 0;
    int refusedBackoffMs_ = 0;   // grows only while engines refuse the hello
    int version_ = 2;            // of the hello on the next connection
    bool versionKnown_ = false;  // an engine acknowledged a hello of version_

    bool prepared_ = false;
    std::unique_ptr<NodeSpool> spool_;
    uint64_t nextSeq_ = 1;

    // Memory queue: every held message not on disk only, oldest first, as wire frames at
    // the stream positions [mem_.Begin(), mem_.End()); held_ has one entry a message.
    NodeQueue mem_;
    size_t reservedLen_ = 0;  // frame size of the last Reserve
    bool reservedTail_ = false;
    NodeClientHeld held_;
    uint64_t lastSeqInMem_ = 0;
    // The open batch: its room [batchBase_, batchLimit_) starts at stream position
    // batchPos_, its next message at batchAt_; its first message is numbered batchSeq_.
    unsigned char* batchBase_ = nullptr;
    unsigned char* batchAt_ = nullptr;
    unsigned char* batchLimit_ = nullptr;
    uint64_t batchPos_ = 0;
    uint64_t batchSeq_ = 0;
    unsigned char batchType_ = 0;
    // Stream positions where a message starts whose number does not follow the one
    // before it: a version-2 connection announces it with a sequence frame.
    std::deque<std::pair<uint64_t, uint64_t>> gaps_;  // position, sequence number
    // Messages after the disk spool's, in disk form, written to it in large appends.
    std::vector<unsigned char> tail_;
    uint64_t tailCount_ = 0, tailFirst_ = 0, tailLast_ = 0;
    size_t tailReserved_ = 0;
    uint64_t lastReleased_ = 0;  // sequence number of the last message delivered
    uint64_t corruptSeen_ = 0;
    size_t sinceWrite_ = 0;
    int probeFailures_ = 0;

    // This connection.
    std::vector<unsigned char> ctl_;  // hello or sequence frame, written before more data
    size_t ctlOff_ = 0;
    uint64_t writePos_ = 0;    // stream position up to which held bytes are written
    size_t writtenCount_ = 0;  // held messages wholly written on it
    uint64_t connAcked_ = 0;   // version 1: messages it acknowledged
    bool acked_ = false;       // any acknowledgement came
    bool gotFirstAck_ = false;
    uint64_t announcedPos_ = 0;  // where a sequence frame was last written
    uint64_t resendUntil_ = 0;   // sequence numbers up to this were written before
    uint64_t highestWritten_ = 0;
    std::vector<unsigned char> in_;

    int64_t lastDropLogMs_ = 0;
    uint64_t dropsLogged_ = 0;
    bool wouldWait_ = false;
    std::atomic<bool> interrupted_{false};

    std::atomic<uint64_t> queued_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> connects_{0};
    std::atomic<uint64_t> restored_{0};
    std::atomic<uint64_t> onDisk_{0};
    std::atomic<uint64_t> resent_{0};
    std::atomic<uint64_t> alreadyHeld_{0};
    std::atomic<uint64_t> torn_{0};
};

}  // namespace halden_orvane
