// Sequential reads of a file into the caller's buffer, for readers that parse large files
// in blocks of their own (no buffering here, so no extra copy).
#pragma once

#include <cstddef>
#include <string>

namespace halden_orvane {

class FileReader {
  public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens path for reading from its start, telling the system it will be read once in
    // order. With regularOnly anything but a regular file is refused (errno EINVAL).
    // False with errno on failure, with nothing open.
    bool Open(const std::string& path, bool regularOnly);
    // Reads up to n bytes into buf with one read (retried when interrupted): the count
    // read, 0 at the end of the file, -1 with errno on an error.
    long Read(void* buf, size_t n);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

  private:
    int fd_ = -1;
};

}  // namespace halden_orvane
