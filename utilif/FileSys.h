// Whole-file operations on paths: atomic replacement, whole reads, directory listings,
// and the few descriptor-level calls of the callers that keep a file open (the log).
// Descriptors are plain ints, as in utilif/FdIo.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halden_orvane {

struct ReplaceOptions {
    // Permission bits of the new file. The process umask applies to them unless exactMode
    // is set, when the file gets exactly these bits.
    int mode = 0644;
    bool exactMode = false;
    // When path exists, its permission bits take the place of mode.
    bool keepMode = false;
    // Syncs the file before the rename and the directory after it, so that after a power
    // loss the name holds the old or the new text. Off: only a crash of this process is
    // covered.
    bool sync = true;
    // The temporary is "<path>.tmp" unless uniqueTemp is set, when it gets a name of its
    // own (for writers that are not serialized by the caller).
    bool uniqueTemp = false;
};

// Replaces path with text through a temporary file in the same directory and a rename: a
// reader sees the old or the new file, never part of one. False, with errno set by the
// failing step, when the file could not be written; the temporary is then removed and the
// old file is untouched.
bool AtomicReplace(const std::string& path, std::string_view text,
                   const ReplaceOptions& options = {});

// Appends the whole file to out; false on an error (errno tells which: ENOENT when missing).
bool ReadWholeFile(const std::string& path, std::string& out);

// Names in dir, without "." and "..", in no particular order; false when dir cannot be read.
bool ListDir(const std::string& dir, std::vector<std::string>& names);

enum class FileKind { Missing, Regular, Directory, Other };
// What path names, following symbolic links (a dangling link is Missing).
FileKind KindOf(const std::string& path);

// Removes the file at path; false with errno on failure.
bool RemoveFile(const std::string& path);
// Renames from over to; false with errno on failure.
bool RenameFile(const std::string& from, const std::string& to);

// Descriptors the process starts with.
int StdoutFd();
int StderrFd();
// Opens path for appending, creating it with mode (before umask); -1 with errno on failure.
int OpenAppend(const std::string& path, int mode = 0644);
// Creates path anew (truncating what was there) for writing; -1 with errno on failure.
int CreateTruncated(const std::string& path, int mode = 0666);
// Creates path anew (truncating what was there) for appending: every write goes to the
// end of the file, also after a TruncateFd. -1 with errno on failure.
int CreateAppend(const std::string& path, int mode = 0600);
// Opens an existing file for appending, without creating it; -1 with errno (ENOENT when
// it is missing).
int OpenAppendExisting(const std::string& path);
// Open an existing file for reading, or for reading and writing; -1 with errno on failure.
int OpenRead(const std::string& path);
int OpenReadWrite(const std::string& path);
// Reads up to n bytes at offset without moving the file position: the count read, 0 at
// end of file, -1 with errno on failure. May read fewer than n before the end.
long long ReadAt(int fd, void* buf, size_t n, uint64_t offset);
// Cuts or extends the open file to size bytes; false with errno on failure.
bool TruncateFd(int fd, uint64_t size);
// Closes fd; false when the close reported an error (the descriptor is gone either way).
bool CloseFd(int fd);
// Size of the open file and whether it is a regular file; false when fd cannot be queried.
bool FdSize(int fd, long long& size, bool& regular);

}  // namespace halden_orvane
