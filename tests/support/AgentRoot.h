// Test support: a temporary installation root holding copies of the built programs and
// libraries, and a way to run those programs as child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvtest {

struct ProcResult {
    int exitCode = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;     // the signal that ended it
    bool timedOut = false;
    std::string out, err;  // standard output and standard error
};

class Child {
  public:
    Child() = default;
    Child(pid_t pid, int outFd, int errFd) : pid_(pid), outFd_(outFd), errFd_(errFd) {}
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();
    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int sig);
    // Waits up to limit; kills the child (SIGKILL) when it does not end in time.
    ProcResult Wait(std::chrono::milliseconds limit);
    // What the child printed so far on standard error (reads what is available).
    const std::string& ErrSoFar();
    // The same for standard output.
    const std::string& OutSoFar();

  private:
    void Drain(bool block);
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    ProcResult res_;
};

class AgentRoot {
  public:
    // Copies <build>/bin/<program> for each program and <build>/lib/*.so* into a new
    // temporary root; removes it on destruction.
    explicit AgentRoot(const std::vector<std::string>& programs = {"pellorn"});
    ~AgentRoot();
    AgentRoot(const AgentRoot&) = delete;
    AgentRoot& operator=(const AgentRoot&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
    std::string ConfigFile() const { return Path("etc/pellorn.cfg"); }
    void SetConfig(const char* section, const char* key, const std::string& value) const;
    std::string ReadFile(const std::string& rel) const;

    // Programs started from now on each lead a process group of their own. For a child a
    // test stops with SIGSTOP: in the test's own group it would be sent SIGHUP and
    // SIGCONT by the kernel once the group became orphaned (the shell that started the
    // test exiting), and go on running.
    void StartInOwnGroup() { ownGroup_ = true; }

    // Runs bin/<program> with args and extra environment entries ("NAME=value").
    Child Start(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}, const std::string& stdinFile = "") const;
    ProcResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(20),
                          const std::vector<std::string>& env = {}) const;

  private:
    std::string dir_;
    bool ownGroup_ = false;
};

// Polls pred every 20 ms until it holds or limit passes.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

}  // namespace orvtest
