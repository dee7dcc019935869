// Reader of a capture file in the classic pcap format, in large blocks: each frame is
// handed out where it lies in the block, so a replay copies a frame once (into the ring)
// instead of through the library's buffered reads. It takes only files whose records
// the library would hand out unchanged: version 2.4 in this machine's byte order, with
// microsecond or nanosecond times; any other file is left to the library.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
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
    // Makes at least n bytes available from pos; false at the end of the file or on error.
    bool Fill(size_t n);

    halden_orvane::FileReader file;
    bool nano = false;
    uint32_t snapLen = 0;
    std::vector<unsigned char> block;
    size_t pos = 0;
    size_t end = 0;
    bool atEof = false;
    std::string error;
};
