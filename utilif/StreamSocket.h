// A non-blocking TCP connection for the node client: connect within a time-out, writes
// that never raise a signal, reads, and waits for the socket to become ready. Calls never
// block; Wait is the one that sleeps, at most its time-out.
#pragma once

#include <cstddef>
#include <string>

namespace halden_orvane {

class IpEndPoint;

// One buffer of a gathered write.
struct IoSlice {
    const void* data;
    size_t size;
};

class StreamSocket {
  public:
    // Send, SendV and Recv: nothing can be written or read now (or a signal came).
    static constexpr long kAgain = -2;

    StreamSocket() = default;
    // Closes.
    ~StreamSocket();
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // Connects to to without Nagle's delay, waiting at most timeoutMs. False when it
    // failed: step names the call ("address", "socket", "connect") and error the reason.
    bool Connect(const IpEndPoint& to, int timeoutMs, const char*& step, std::string& error);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Bytes written, kAgain, or -1 when the connection failed. Send and SendV only while
    // SendPinned holds nothing back (its bytes would come after theirs).
    long Send(const void* data, size_t n);
    // The slices in order, in one call: bytes written, kAgain, or -1.
    long SendV(const IoSlice* slices, size_t count);
    // As SendV, but the system may take the bytes by reference instead of copying them
    // (no allocation and no copy in the kernel): the caller leaves them unchanged until
    // the peer has read them, also after a Close, as the peer may still read what it had
    // received. It may take up to 1 MiB ahead of what the socket accepts; those bytes
    // count as written when they reach the socket, and a later call continues with them
    // whatever the slices say (which start at the first byte not yet written). Falls back
    // to SendV where the system has no such path.
    long SendPinned(const IoSlice* slices, size_t count);
    // Bytes SendPinned took that have not reached the socket.
    size_t Pinned() const { return piped_; }
    // Bytes read, 0 when the peer ended the stream, kAgain, or -1 on an error.
    long Recv(void* data, size_t n);
    // Waits up to timeoutMs until the socket is readable (read) or writable (write):
    // 1 when it is, 0 when the time passed or a signal came, -1 on an error.
    int Wait(bool read, bool write, int timeoutMs);

  private:
    int fd_ = -1;
    // SendPinned's staging pipe: it holds references to the caller's pages.
    int pipe_[2] = {-1, -1};
    size_t piped_ = 0;
    bool pinnedOff_ = false;  // the system cannot do it: SendV instead
};

}  // namespace halden_orvane
