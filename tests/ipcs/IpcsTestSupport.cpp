#include "IpcsTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace ipcs_test {

namespace {

// Sets the namespace before any test runs (children inherit it) and removes
// this program's objects when it ends.
class NamespaceEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        setenv("ORV_IPCS_NAMESPACE", Namespace().c_str(), 1);
        // A peer that died must fail the test that writes to it, not end the program.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
            if (entry.path().filename().string().rfind(Namespace() + ".", 0) == 0) {
                std::filesystem::remove(entry.path(), ec);
            }
        }
    }
};

const bool g_registered = [] {
    testing::AddGlobalTestEnvironment(new NamespaceEnvironment);
    return true;
}();

}  // namespace

const std::string& Namespace() {
    static const std::string ns = "orvt" + std::to_string(getpid());
    return ns;
}

Peer::Peer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    std::string program = std::string(ORV_BUILD_DIR) + "/tests/bin/ipcs_peer";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

Peer::~Peer() {
    if (in_ >= 0) {
        close(in_);
    }
    if (out_ >= 0) {
        close(out_);
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Peer::WaitFor(const std::string& prefix, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (out_ < 0 || left <= 0) {
            return "";
        }
        pollfd pfd{out_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            return "";
        }
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0) {
            return "";
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

void Peer::Send(const std::string& line) {
    std::string text = line + "\n";
    if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ADD_FAILURE() << "cannot write to peer " << pid_;
    }
}

int Peer::Finish() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Peer::Kill() {
    Signal(SIGKILL);
}

void Peer::Signal(int sig) {
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(5 * 1000);
    }
    return true;
}

}  // namespace ipcs_test
