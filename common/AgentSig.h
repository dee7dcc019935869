// Control channel between the console and the agent: a local stream socket at
// AgentDbmgmtFifoName() (on POSIX a Unix socket) carrying one 4-byte little-endian
// command code per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class AgentSig {
  public:
    enum _AGENT_SIG : int32_t {
        AGENT_SIG_EXIT = 2,
        AGENT_SIG_START = 3,
        AGENT_SIG_STOP = 4,
        AGENT_SIG_STATUS = 5,
    };

    // Connects to the agent at name and writes sig; false at once when no agent listens,
    // the agent's queue of connections is full (it accepts nothing) or the write fails.
    static bool SendSig(const std::string& name, _AGENT_SIG sig);
    // One-shot receiving end: binds name, serves one accepted command and closes.
    // Returns the code, or 0 on any failure.
    static int ReceiveSig(const std::string& name);

    // Long-lived receiving end bound at name; the socket stays bound between commands,
    // so a sender never finds the channel missing while the agent runs.
    explicit AgentSig(std::string name);
    ~AgentSig();
    AgentSig(const AgentSig&) = delete;
    AgentSig& operator=(const AgentSig&) = delete;

    // Not for concurrent use from several threads (Wakeup excepted).
    // Waits for one permitted client and returns its code; 0 when the socket cannot be
    // bound, the client sends fewer than 4 bytes, or Wakeup() was called (errno says
    // which). Clients that are neither root nor this process's user are refused and logged.
    int Receive();
    // Ends a current Receive() and makes every later one return 0 at once.
    void Wakeup();
    bool IsWoken() const;

    // Milliseconds a connected client may take to deliver its 4 bytes.
    static constexpr int kReadTimeoutMs = 5000;

  private:
    // The command code on the wire: 4 bytes, little-endian.
    static constexpr int kCodeSize = 4;
    static void EncodeCode(int32_t code, unsigned char out[kCodeSize]);
    static int32_t DecodeCode(const unsigned char in[kCodeSize]);

    // The system's socket, wake-up and peer check (common/<platform>/AgentSig.cpp).
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
