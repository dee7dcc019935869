#include "console_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace orvtest {

std::string CommandOutput(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

ConsoleSession::ConsoleSession(const AgentRoot& root, const std::vector<std::string>& args) {
    static int n = 0;
    fifo_ = root.Path("console" + std::to_string(++n) + ".in");
    if (mkfifo(fifo_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    child_ = root.Start("tovisk", args, {}, fifo_);
    // Read and write: the open never waits for the console, so a console that fails to
    // start cannot hang the test; this is the only writer, so closing it ends the input.
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the console's input");
    signal(SIGPIPE, SIG_IGN);
}

ConsoleSession::~ConsoleSession() {
    CloseInput();
    ::unlink(fifo_.c_str());
}

void ConsoleSession::Type(const std::string& text) {
    if (fd_ >= 0 && ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write the console's input");
}

void ConsoleSession::CloseInput() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int ConsoleSession::Count(const std::string& text) {
    return Occurrences(child_.OutSoFar(), text);
}

bool ConsoleSession::WaitFor(const std::string& text, int n, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return Count(text) >= n; }, limit);
}

}  // namespace orvtest
