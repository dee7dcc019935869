#include "RequestLog.h"

#include "utilif/FdIo.h"
#include "utilif/FileSys.h"

bool RequestLog::Open(const std::string& path) {
    fd_ = halden_orvane::OpenAppend(path, 0644);
    return fd_ >= 0;
}

RequestLog::~RequestLog() {
    if (fd_ >= 0)
        halden_orvane::CloseFd(fd_);
}

void RequestLog::Append(const std::string& line) {
    std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(mtx_);
    if (fd_ >= 0)
        halden_orvane::WriteFully(fd_, text.data(), text.size());
}
