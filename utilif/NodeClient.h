// Client of an engine node's data port: delivers typed messages over TCP, or TLS
// when the channel is 2, in the framing of docs/node-wire-format.md.
//
// Send never blocks for longer than the send time-out: messages are batched into
// large writes; while the engine is unreachable the client reconnects with back-off
// (1 s doubling to 30 s) and counts what it cannot deliver as dropped. The engine
// acknowledges what it took, so that delivered + dropped accounts for every message
// once the client is closed. One thread uses a client at a time; GetStats may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace halden_orvane {

class IpEndPoint;

enum : int {
    NODE_OPT_HOST = 1,          // const char*: the engine's numeric address
    NODE_OPT_ENDPOINT = 2,      // const IpEndPoint*: the engine's address (its port is not used)
    NODE_OPT_DATA_PORT = 3,     // int: the port connected to
    NODE_OPT_CHAN = 4,          // int: 1 plain TCP, 2 TLS
    NODE_OPT_SSID = 5,          // const char*: this agent's SSID, sent in the hello
    NODE_OPT_SEND_TIMEOUT = 6,  // int: longest wait of one call in ms (0: 1000)
    NODE_OPT_CERT_FILE = 7,     // const char*: PEM with this agent's certificate and key (TLS)
    NODE_OPT_CA_FILE = 8,       // const char*: CA certificates the engine is verified with (TLS)
};

class NodeClient {
  public:
    struct Stats {
        uint64_t queued = 0;     // messages accepted by Send
        uint64_t delivered = 0;  // messages the engine acknowledged
        uint64_t dropped = 0;    // messages refused or lost with a connection
        uint64_t connects = 0;   // connections established
    };

    NodeClient();
    // Flushes and closes (see Close).
    ~NodeClient();
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;

    // Sets a numeric option; 0, or -1 for an unknown option or a bad value.
    int SetOption(int option, int value);
    // Sets a text option (host, SSID, file names); 0 or -1.
    int SetOption(int option, const char* value);
    // Sets the engine's address from an end point; 0 or -1.
    int SetOption(int option, const IpEndPoint* value);

    // Queues one message of up to 16 MiB; 0 when queued, -1 when dropped (not connected
    // and not yet time to retry, no room within the send time-out, or too large).
    int Send(unsigned char type, const void* data, uint64_t size);
    // Send in two steps, so that a caller can build the message in place: room for a
    // message of size bytes in the batch buffer, or null when it is dropped (as by Send).
    // The room is valid until the next call on the client.
    unsigned char* Reserve(unsigned char type, uint64_t size);
    // Queues the message written into the last Reserve's room.
    void Commit();
    // Gives the last Reserve's room back; nothing is queued or counted.
    void Cancel();
    // Writes out what is queued, waiting at most the send time-out; 0 when nothing is
    // left pending, -1 otherwise.
    int Flush();
    // Flushes, ends the connection and waits up to the send time-out for the engine's
    // last acknowledgement; what stays unacknowledged counts as dropped.
    void Close();

    bool Connected() const { return fd_ >= 0; }
    Stats GetStats() const;

  private:
    bool Connect();
    bool TlsHandshake(int fd);
    void Disconnect(bool lost);
    // Writes pending bytes until at most keep bytes are left or timeoutMs passes.
    bool WriteOut(size_t keep, int timeoutMs);
    // Reads acknowledgements without waiting (or up to timeoutMs); false when the
    // connection ended.
    bool ReadAcks(int timeoutMs);
    long IoWrite(const unsigned char* p, size_t n, bool& wantRead);
    long IoRead(unsigned char* p, size_t n, bool& wantWrite);
    void Append(unsigned char type, const void* data, uint32_t size);
    // Room for a frame of n bytes (header included) at the end of the pending bytes.
    unsigned char* Grow(size_t n);
    size_t Pending() const { return outEnd_ - outStart_; }

    std::string host_;
    int dataPort_ = 0;
    int chan_ = 1;
    std::string ssid_;
    int sendTimeoutMs_ = 1000;
    std::string certFile_;
    std::string caFile_;

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int64_t nextAttemptMs_ = 0;
    int backoffMs_ = 1000;

    // Pending bytes are out_[outStart_, outEnd_); the vector only grows, so that its
    // bytes are not cleared again for every message.
    std::vector<unsigned char> out_;
    size_t outStart_ = 0;
    size_t outEnd_ = 0;
    size_t reserved_ = 0;        // where the frame of the last Reserve starts
    uint64_t outPos_ = 0;        // stream position of out_[outStart_]
    std::deque<uint64_t> ends_;  // stream positions where pending messages end
    uint64_t writtenMsgs_ = 0;   // messages fully written on this connection
    uint64_t ackedMsgs_ = 0;     // messages the engine acknowledged on it
    std::vector<unsigned char> in_;

    std::atomic<uint64_t> queued_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> connects_{0};
};

}  // namespace halden_orvane
