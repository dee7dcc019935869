// Append-only log of received requests, one JSON object a line.
#pragma once

#include <mutex>
#include <string>

class RequestLog {
  public:
    // Opens (creating) path for appending; false when it cannot be opened.
    bool Open(const std::string& path);
    ~RequestLog();
    // Appends line and a line end with one write, so readers never see half a line.
    void Append(const std::string& line);

  private:
    std::mutex mtx_;
    int fd_ = -1;
};
