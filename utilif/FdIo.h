// Whole-buffer reads and writes on file descriptors, retried across EINTR and short counts.
#pragma once

#include <cstddef>
#include <string>

namespace halden_orvane {

// Writes all n bytes; false on an error (errno tells which).
bool WriteFully(int fd, const void* data, size_t n);
// The same for a connected socket, without SIGPIPE when the peer has gone (EPIPE instead).
bool SendFully(int fd, const void* data, size_t n);
// Appends everything up to end of file to out; false on an error.
bool ReadToEnd(int fd, std::string& out);

}  // namespace halden_orvane
