#include "utilif/Logger.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

#include "utilif/FdIo.h"
#include "utilif/FileSys.h"
#include "utilif/Helper.h"
#include "utilif/ProcessIds.h"

namespace halden_orvane {

namespace {
constexpr int kRotateKeep = 5;

void AppendNumber(std::string& out, long long v) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%lld", v);
    out.append(buf, n > 0 ? n : 0);
}

void AppendTime(std::string& out) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const time_t sec = std::chrono::system_clock::to_time_t(now);
    struct tm tm;
    localtime_r(&sec, &tm);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    n += snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(ms.count() % 1000));
    out.append(buf, n);
}

}  // namespace

const char* log_levelname(int level) {
    switch (level) {
        case LOG_ALWAYS:
            return "NOTICE";
        case LOG_ERROR:
            return "ERROR";
        case LOG_WARN:
            return "WARN";
        case LOG_INFO:
            return "INFO";
        case LOG_DEBUG:
            return "DEBUG";
        default:
            return level < LOG_WARN ? "ERROR" : level < LOG_DEBUG ? "INFO" : "DEBUG";
    }
}

Logger::Logger() = default;
Logger::~Logger() {
    Close();
}

bool Logger::Open(const char* path, int level, long size, int flag) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (ownFd_ && fd_ >= 0)
        CloseFd(fd_);
    fd_ = -1;
    ownFd_ = false;
    level_ = level;
    maxSize_ = size;
    flag_ = flag;
    path_ = path ? path : "";
    written_ = 0;
    if (path_.empty() || path_ == "/dev/stderr") {
        fd_ = StderrFd();
        maxSize_ = 0;  // a terminal or pipe is never rotated
        return true;
    }
    if (path_ == "/dev/stdout") {
        fd_ = StdoutFd();
        maxSize_ = 0;
        return true;
    }
    fd_ = OpenAppend(path_, 0644);
    if (fd_ < 0)
        return false;
    ownFd_ = true;
    long long bytes = 0;
    bool regular = false;
    if (FdSize(fd_, bytes, regular)) {
        written_ = static_cast<long>(bytes);
        if (!regular)
            maxSize_ = 0;
    }
    return true;
}

void Logger::Close() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (ownFd_ && fd_ >= 0)
        CloseFd(fd_);
    fd_ = -1;
    ownFd_ = false;
}

void Logger::SetEcho(int fd, int maxLevel) {
    std::lock_guard<std::mutex> lk(mtx_);
    echoFd_ = fd;
    echoLevel_ = maxLevel;
}

void Logger::SetFormat(const char* prefix, const char* suffix) {
    std::lock_guard<std::mutex> lk(mtx_);
    prefix_ = prefix ? prefix : "";
    suffix_ = suffix ? suffix : "";
}

void Logger::RotateLocked() {
    // path.4 -> path.5, ..., path -> path.1; the oldest falls off.
    for (int i = kRotateKeep - 1; i >= 1; --i) {
        std::string from = path_ + "." + std::to_string(i);
        std::string to = path_ + "." + std::to_string(i + 1);
        RenameFile(from, to);
    }
    RenameFile(path_, path_ + ".1");
    int fd = OpenAppend(path_, 0644);
    if (fd >= 0) {
        CloseFd(fd_);
        fd_ = fd;
    }
    written_ = 0;
}

void Logger::Print(int level, const char* context, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VPrint(level, context, fmt, ap);
    va_end(ap);
}

void Logger::VPrint(int level, const char* context, const char* fmt, va_list ap) {
    if (!LevelEnabled(level))
        return;
    std::string line;
    line.reserve(256);
    std::string prefix, suffix;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        prefix = prefix_;
        suffix = suffix_;
    }
    for (size_t i = 0; i < prefix.size();) {
        if (prefix[i] == '{') {
            size_t end = prefix.find('}', i);
            if (end != std::string::npos) {
                std::string_view name(prefix.data() + i + 1, end - i - 1);
                bool known = true;
                if (name == "time")
                    AppendTime(line);
                else if (name == "loglevel")
                    line += log_levelname(level);
                else if (name == "pid")
                    AppendNumber(line, CurrentProcessId());
                else if (name == "tid")
                    AppendNumber(line, CurrentThreadId());
                else if (name == "context")
                    line += context ? context : "";
                else
                    known = false;
                if (known) {
                    i = end + 1;
                    continue;
                }
            }
        }
        line += prefix[i++];
    }
    char stackBuf[1024];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(stackBuf, sizeof stackBuf, fmt, ap2);
    va_end(ap2);
    if (n >= 0 && static_cast<size_t>(n) < sizeof stackBuf) {
        line.append(stackBuf, n);
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, ap);
        line.append(big.data(), n);
    }
    line += suffix;

    std::lock_guard<std::mutex> lk(mtx_);
    if (fd_ < 0)
        return;
    if (maxSize_ > 0 && written_ > 0 && written_ + static_cast<long>(line.size()) > maxSize_)
        RotateLocked();
    // One write per line keeps lines whole between processes appending to one file.
    if (WriteFully(fd_, line.data(), line.size()))
        written_ += static_cast<long>(line.size());
    if (echoFd_ >= 0 && echoFd_ != fd_ && level >= 0 && level <= echoLevel_)
        WriteFully(echoFd_, line.data(), line.size());
}

LogContext::LogContext(const char* file, int line) {
    const char* dot = strrchr(file, '.');
    const char* slash = strrchr(file, '/');
    size_t len = (dot && (!slash || dot > slash)) ? static_cast<size_t>(dot - file) : strlen(file);
    if (len > sizeof text - 16)
        len = sizeof text - 16;
    memcpy(text, file, len);
    snprintf(text + len, sizeof text - len, "(%d)", line);
}

}  // namespace halden_orvane

namespace {
std::atomic<Logger*> g_coreLogger{nullptr};
}

Logger* log_create() {
    return new Logger();
}
void log_destroy(Logger* logger) {
    delete logger;
}

int log_open(Logger* logger, const char* path, int level, int size, int flag, int /*console*/) {
    if (!logger)
        return -1;
    return logger->Open(path, level, size, flag) ? 0 : -1;
}

void log_setformat(Logger* logger, const char* prefix, const char* suffix) {
    if (logger)
        logger->SetFormat(prefix, suffix);
}

int log_tolevel(const char* name, int def) {
    if (!name)
        return def;
    static const struct {
        const char* name;
        int level;
    } kLevels[] = {{"DEBUG", halden_orvane::LOG_DEBUG},
                   {"INFO", halden_orvane::LOG_INFO},
                   {"WARN", halden_orvane::LOG_WARN},
                   {"ERROR", halden_orvane::LOG_ERROR},
                   {"OFF", halden_orvane::LOG_OFF}};
    for (const auto& l : kLevels)
        if (halden_orvane::Helper::CompareNoCase(name, l.name) == 0)
            return l.level;
    return def;
}

bool log_warnenabled(Logger* logger) {
    return logger && logger->LevelEnabled(halden_orvane::LOG_WARN);
}

void OrvCoreSetLogger(Logger* logger) {
    g_coreLogger.store(logger, std::memory_order_release);
}
Logger* OrvCoreGetLogger() {
    return g_coreLogger.load(std::memory_order_acquire);
}
