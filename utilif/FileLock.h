// Advisory whole-file lock held by this process until Unlock or destruction.
#pragma once

#include <string>

namespace halden_orvane {

class FileLock {
public:
    explicit FileLock(std::string path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates the file when missing and takes the lock without waiting.
    bool try_lock();
    void unlock();
    // True when another process holds the lock on path (probe without keeping it).
    static bool IsLocked(const std::string& path);

private:
    std::string m_path;
    int m_fd = -1;
};

}  // namespace halden_orvane
