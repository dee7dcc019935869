// Leveled, thread-safe line logger with a prefix template and size-based rotation.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace halden_orvane {

// Levels: 3 error, 4 warning, 6 information, 7 debug; -1 prints at every threshold.
enum : int {
    LOG_ALWAYS = -1,
    LOG_OFF = 0,
    LOG_ERROR = 3,
    LOG_WARN = 4,
    LOG_INFO = 6,
    LOG_DEBUG = 7,
};

class Logger {
  public:
    Logger();
    virtual ~Logger();

    // Opens the log at path ("/dev/stderr" is standard error) with a threshold;
    // the file is rotated to .1 ... .5 once it reaches size bytes (0: never).
    bool Open(const char* path, int level, long size, int flag);
    void Close();
    void SetFormat(const char* prefix, const char* suffix);
    void SetLevel(int level) { level_ = level; }
    int Level() const { return level_; }
    // The descriptor lines go to, for writers that cannot take the lock (crash reports).
    int FileDescriptor() const { return fd_; }
    // Also writes lines of level 0 to maxLevel (errors: LOG_ERROR) to fd, unless the log
    // itself goes there; fd -1 ends it. For failures that must reach standard error too.
    void SetEcho(int fd, int maxLevel);

    // True when the threshold is at least level; callers test it before formatting.
    virtual bool LevelEnabled(int level) const { return level_ >= level; }

    // Writes one line: prefix with {time} {loglevel} {pid} {tid} {context}, message, suffix.
    void Print(int level, const char* context, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void VPrint(int level, const char* context, const char* fmt, va_list ap);

  private:
    void RotateLocked();

    std::mutex mtx_;
    std::atomic<int> fd_{-1};
    bool ownFd_ = false;
    int level_ = LOG_WARN;
    long maxSize_ = 0;
    long written_ = 0;
    int flag_ = 0;
    int echoFd_ = -1;
    int echoLevel_ = LOG_OFF;
    std::string path_;
    std::string prefix_ = "{time} {loglevel} [{pid}:{tid}] {context}: ";
    std::string suffix_ = "\n";
};

// Name of a level as it appears in {loglevel}.
const char* log_levelname(int level);

}  // namespace halden_orvane

using halden_orvane::Logger;

Logger* log_create();
void log_destroy(Logger* logger);
int log_open(Logger* logger, const char* path, int level, int size, int flag, int console = 0);
void log_setformat(Logger* logger, const char* prefix, const char* suffix);
// "DEBUG", "INFO", "WARN", "ERROR" or "OFF" (case-insensitive); def for anything else.
int log_tolevel(const char* name, int def);
bool log_warnenabled(Logger* logger);

// Process-wide logger of library-level code; set to null before it is destroyed.
void OrvCoreSetLogger(Logger* logger);
Logger* OrvCoreGetLogger();

namespace halden_orvane {
// "pktcap/PcapDevice(218)" from __FILE__ (already relative through -fmacro-prefix-map).
struct LogContext {
    LogContext(const char* file, int line);
    char text[160];
};
}  // namespace halden_orvane

// The one logging macro: tests the level first, fills {context} from the call site.
#define ORV_LOG(logger, level, ...)                                                             \
    do {                                                                                        \
        ::halden_orvane::Logger* orv_log_l_ = (logger);                                         \
        const int orv_log_v_ = (level);                                                         \
        if (orv_log_l_ && orv_log_l_->LevelEnabled(orv_log_v_))                                 \
            orv_log_l_->Print(orv_log_v_, ::halden_orvane::LogContext(__FILE__, __LINE__).text, \
                              __VA_ARGS__);                                                     \
    } while (0)

// Library code logs to the core logger.
#define ORV_CORE_LOG(level, ...) ORV_LOG(OrvCoreGetLogger(), level, __VA_ARGS__)
