// Shared pieces of the liborv_ipcs tests: every test program runs in its own
// object namespace (removed at exit), and Peer drives an ipcs_peer process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ipcs_test {

// The namespace of this test program's objects ("orvt<pid>").
const std::string& Namespace();

// Polls `done` every few milliseconds for at most `seconds`; true once it holds.
bool WaitUntil(const std::function<bool()>& done, int seconds = 20);

// An ipcs_peer child process with its stdin and stdout on pipes.
class Peer {
  public:
    explicit Peer(const std::vector<std::string>& args);
    // Kills the process if it still runs and reaps it.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Reads lines until one starts with `prefix` and returns it ("" on end of
    // output or after `seconds`).
    std::string WaitFor(const std::string& prefix, int seconds = 10);
    // Writes one line to the peer's stdin.
    void Send(const std::string& line);
    // Closes stdin and waits for the exit; returns the exit status or -1.
    int Finish();
    // Sends SIGKILL without reaping (the process stays a zombie until ~Peer).
    void Kill();
    // Sends `sig` (SIGSTOP, SIGCONT, ...).
    void Signal(int sig);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace ipcs_test
