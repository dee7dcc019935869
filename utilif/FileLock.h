// Advisory whole-file lock held by this object until unlock or destruction.
#pragma once

#include <string>

namespace halden_orvane {

class FileLock {
  public:
    explicit FileLock(std::string path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates the file when missing and takes the lock without waiting. False when another
    // holder has it, or when the file cannot be opened (then open_errno() is non-zero).
    bool try_lock();
    // The same, waiting for as long as another holder keeps the lock.
    bool lock();
    void unlock();
    // errno of the failed open in the last try_lock, 0 when the file opened.
    int open_errno() const { return errno_; }
    // True when someone (another process, or another open in this one) holds the lock on
    // path. Only queries: never takes the lock, so it never makes a try_lock fail.
    static bool IsLocked(const std::string& path);

  private:
    bool Take(bool wait);

    std::string path_;
    int fd_ = -1;
    int errno_ = 0;
};

}  // namespace halden_orvane
