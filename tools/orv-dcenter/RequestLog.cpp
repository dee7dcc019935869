#include "RequestLog.h"

#include <fcntl.h>
#include <unistd.h>

bool RequestLog::Open(const std::string& path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

RequestLog::~RequestLog() {
    if (fd_ >= 0)
        close(fd_);
}

void RequestLog::Append(const std::string& line) {
    std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(mtx_);
    size_t off = 0;
    while (fd_ >= 0 && off < text.size()) {
        ssize_t n = write(fd_, text.data() + off, text.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
}
