// Reader of a capture file in the classic pcap format, in large blocks: each frame is
// handed out where it lies in the block, so a replay copies a frame once (into the ring)
// instead of through the library's buffered reads. A thread of the reader's own reads the
// next blocks while the caller works through the current one, so the system's copy out of
// the file cache runs beside the capture thread instead of on it. It takes only files
// whose records the library would hand out unchanged: version 2.4 in this machine's byte
// order, with microsecond or nanosecond times; any other file is left to the library.
#pragma once

#include <pcap/pcap.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utilif/FileReader.h"

class PcapFileReader {
  public:
    PcapFileReader() = default;
    ~PcapFileReader();
    PcapFileReader(const PcapFileReader&) = delete;
    PcapFileReader& operator=(const PcapFileReader&) = delete;

    // Opens path past its file header when this reader takes the file (see above) and
    // linkType (the library's for the file) is one whose frames the library hands out as
    // stored; false otherwise, with nothing open.
    bool Open(const char* path, int linkType);
    // The next record: 1 with *hdr and *data (valid until the next call), 0 at the end of
    // the file, -1 when the file is damaged or unreadable (Error() says how).
    int Next(pcap_pkthdr* hdr, const u_char** data);
    const std::string& Error() const { return error; }
    bool IsOpen() const { return file.IsOpen(); }
    void Close();

  private:
    struct Block {
        std::vector<unsigned char> bytes;
        size_t size = 0;    // bytes read into it
        bool last = false;  // the end of the file, or a read error, follows them
        int error = 0;      // errno of the failed read after them, 0 for none
    };

    // The read-ahead thread: fills free blocks in turn until the file ends or fails.
    void ReadAhead();
    // Hands the current block back to the read-ahead thread and waits for the next
    // one; false when no bytes are left (error set when a read failed).
    bool NextBlock();
    // Makes at least n bytes of the record at pos contiguous in carry, taking further
    // blocks; false when the file ends first or a read fails (error says so when failed).
    bool Gather(size_t n);

    halden_orvane::FileReader file;
    bool nano = false;
    uint32_t snapLen = 0;
    std::vector<Block> blocks;
    size_t current = 0;                // the block the caller reads, while holding one
    bool holding = false;              // whether the caller holds a block
    size_t pos = 0;                    // in the current block
    std::vector<unsigned char> carry;  // a record that spans two blocks
    bool ended = false;                // the last block has been taken
    int readError = 0;                 // errno of the read that ended the file, 0 for none
    std::string error;

    std::thread reader;
    std::mutex mtx;
    std::condition_variable cv;
    size_t filled = 0;      // blocks read and not yet taken (under mtx)
    size_t freeBlocks = 0;  // blocks neither read nor held (under mtx)
    bool stopping = false;  // Close wants the read-ahead thread to end (under mtx)
};
