// A replayed capture file yields exactly the frames, times and end the library gives,
// whether the block reader takes the file or leaves it to the library.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pktcap/PcapDevice.h"
#include "pktcap/PcapFileReader.h"
#include "pktcap/spc_misc_task.h"
#include "road_env.h"
#include "utilif/dpcap.h"

using namespace roadtest;

namespace {

struct Rec {
    uint32_t sec, frac, caplen, len;
    std::string data;  // what the file holds after the record header (may be short)
};

struct FileImage {
    const char* name = "";
    uint32_t magic = 0xa1b2c3d4;
    uint16_t major = 2, minor = 4;
    uint32_t snapLen = 65535;
    uint32_t linkType = 1;
    bool swapped = false;
    std::vector<Rec> recs;
    std::string tail;   // bytes after the last record
    bool taken = true;  // whether the block reader takes the file
};

uint32_t Swap(uint32_t v, bool s) {
    return s ? __builtin_bswap32(v) : v;
}

void Put32(std::string& out, uint32_t v, bool s) {
    v = Swap(v, s);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

void Put16(std::string& out, uint16_t v, bool s) {
    if (s)
        v = static_cast<uint16_t>(v >> 8 | v << 8);
    out.append(reinterpret_cast<const char*>(&v), 2);
}

void Write(const std::string& path, const FileImage& f) {
    std::string out;
    Put32(out, f.magic, f.swapped);
    Put16(out, f.major, f.swapped);
    Put16(out, f.minor, f.swapped);
    Put32(out, 0, f.swapped);
    Put32(out, 0, f.swapped);
    Put32(out, f.snapLen, f.swapped);
    Put32(out, f.linkType, f.swapped);
    for (const Rec& r : f.recs) {
        Put32(out, r.sec, f.swapped);
        Put32(out, r.frac, f.swapped);
        Put32(out, r.caplen, f.swapped);
        Put32(out, r.len, f.swapped);
        out += r.data;
    }
    out += f.tail;
    std::ofstream(path, std::ios::binary)
        .write(out.data(), static_cast<std::streamsize>(out.size()));
}

Rec Full(uint32_t sec, uint32_t frac, const std::string& data, uint32_t wire = 0) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    return {sec, frac, n, wire ? wire : n, data};
}

struct Seen {
    int32_t sec, usec;
    uint32_t caplen, len;
    std::string data;
    bool operator==(const Seen& o) const {
        return sec == o.sec && usec == o.usec && caplen == o.caplen && len == o.len &&
               data == o.data;
    }
};

// The library's own reading: frames and whether it ended on an error.
std::vector<Seen> LibraryFrames(const std::string& path, const char* filter, bool& failed) {
    const auto& pcap = dpcap();
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap.pcap_open_offline(path.c_str(), err);
    std::vector<Seen> out;
    failed = h == nullptr;
    if (!h)
        return out;
    if (filter) {
        bpf_program prog;
        EXPECT_EQ(pcap.pcap_compile(h, &prog, filter, 1, PCAP_NETMASK_UNKNOWN), 0);
        EXPECT_EQ(pcap.pcap_setfilter(h, &prog), 0);
        pcap.pcap_freecode(&prog);
    }
    pcap_pkthdr* hdr;
    const u_char* data;
    int rc;
    while ((rc = pcap.pcap_next_ex(h, &hdr, &data)) == 1) {
        const uint32_t len = std::min(hdr->len, hdr->caplen);
        out.push_back({static_cast<int32_t>(hdr->ts.tv_sec), static_cast<int32_t>(hdr->ts.tv_usec),
                       hdr->caplen, len, std::string(reinterpret_cast<const char*>(data), len)});
    }
    failed = rc == -1;
    pcap.pcap_close(h);
    return out;
}

void Collect(_PktBuf* rec, void* user) {
    static_cast<std::vector<Seen>*>(user)->push_back(
        {rec->tsSec, rec->tsUsec, rec->capLen, rec->len,
         std::string(reinterpret_cast<const char*>(rec->data()), rec->len)});
}

class FileReaderTest : public PcapTest {
  protected:
    // Replays path through a device and checks it against the library.
    void Check(const std::string& path, const char* filter, bool taken) {
        PcapFileReader reader;
        EXPECT_EQ(reader.Open(path.c_str(), 1), taken);
        reader.Close();

        bool libFailed = false;
        const std::vector<Seen> want = LibraryFrames(path, filter, libFailed);
        const size_t errorsBefore = Errors();
        PcapDevice dev(path.c_str(), 0);
        ASSERT_TRUE(dev.Open(filter ? filter : "", 8 << 20));
        std::vector<Seen> got;
        dev.Capture(Collect, &got);
        dev.Close();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_EQ(Errors() - errorsBefore, libFailed ? 1u : 0u) << ReadText(dir.File("boot.log"));
    }
    // Capture loops that ended on an error, as the boot log tells them.
    size_t Errors() {
        const std::string log = ReadText(dir.File("boot.log"));
        size_t n = 0;
        for (size_t at = 0; (at = log.find("ERROR: pcap_loop()", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
};

}  // namespace

TEST_F(FileReaderTest, FramesTimesAndEndAsTheLibraryGivesThem) {
    const std::string a = TcpFrame(40000, 5432, 10, 1), b = TcpFrame(40001, 3306, 300, 2);
    const std::string big = TcpFrame(40002, 1521, 1400, 3);
    auto image = [](const char* name, bool taken, std::vector<Rec> recs) {
        FileImage f;
        f.name = name;
        f.taken = taken;
        f.recs = std::move(recs);
        return f;
    };
    std::vector<FileImage> files;
    files.push_back(image("micro", true,
                          {Full(1700000000, 1, a), Full(1700000000, 999999, b),
                           Full(1700000001, 5, big, 4000), Full(0, 0, "")}));
    files.push_back(
        image("nano", true, {Full(1700000000, 999999999, a), Full(1700000001, 1500, b)}));
    files.back().magic = 0xa1b23c4d;
    // Records longer than the snapshot length are cut to it, the rest skipped.
    files.push_back(image("snaplen", true, {Full(1, 2, big), Full(3, 4, a)}));
    files.back().snapLen = 64;
    files.push_back(image("snaplen0", true, {Full(1, 2, big)}));
    files.back().snapLen = 0;
    files.push_back(
        image("oversize", true, {Full(1, 2, a), {3, 4, 262145, 262145, std::string(300, 'x')}}));
    files.push_back(
        image("cut-data", true, {Full(1, 2, a), {3, 4, 200, 200, std::string(50, 'y')}}));
    files.push_back(image("cut-header", true, {Full(1, 2, a)}));
    files.back().tail = "12345";
    files.push_back(image("empty", true, {}));
    files.push_back(image("swapped", false, {Full(1, 2, a), Full(3, 4, b)}));
    files.back().swapped = true;
    files.push_back(image("v2.3", false, {Full(1, 2, a)}));
    files.back().minor = 3;
    for (const FileImage& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.File(std::string(f.name) + ".pcap");
        Write(path, f);
        Check(path, nullptr, f.taken);
    }
}

namespace {
// Well over the reader's blocks in flight, with frames of the largest size crossing their
// edges.
FileImage ManyBlocks() {
    FileImage image;
    image.name = "blocks";
    const uint16_t ports[] = {1521, 3306, 5432};
    for (uint32_t i = 0; i < 3000; ++i) {
        const size_t payload = i % 97 == 0 ? 65535 - 54 : (i * 37) % 1400;
        image.recs.push_back(
            Full(1700000000 + i / 1000, i % 1000000,
                 TcpFrame(static_cast<uint16_t>(40000 + i % 50), ports[i % 3], payload, i)));
    }
    return image;
}
}  // namespace

TEST_F(FileReaderTest, ManyBlocksWithAFilterPassTheLibrarysFrames) {
    const std::string path = dir.File("blocks.pcap");
    Write(path, ManyBlocks());
    Check(path, "tcp and (port 3306 or port 5432)", true);
    Check(path, nullptr, true);
}

// Closing while the read-ahead waits for room ends it; the reader then starts afresh.
TEST_F(FileReaderTest, ClosedPartWayAndOpenedAgainReadsFromTheStart) {
    const FileImage image = ManyBlocks();
    const std::string path = dir.File("blocks.pcap");
    Write(path, image);
    PcapFileReader reader;
    pcap_pkthdr hdr;
    const u_char* data = nullptr;
    ASSERT_TRUE(reader.Open(path.c_str(), 1));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(reader.Next(&hdr, &data), 1);
    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.Next(&hdr, &data), 0);
    ASSERT_TRUE(reader.Open(path.c_str(), 1));
    size_t n = 0;
    for (int rc; (rc = reader.Next(&hdr, &data)) == 1; ++n) {
        ASSERT_LT(n, image.recs.size());
        const Rec& want = image.recs[n];
        ASSERT_EQ(hdr.caplen, want.caplen) << n;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(data), hdr.caplen), want.data) << n;
    }
    EXPECT_EQ(n, image.recs.size());
    EXPECT_EQ(reader.Next(&hdr, &data), 0);
    EXPECT_TRUE(reader.Error().empty()) << reader.Error();
}

TEST_F(FileReaderTest, OtherLinkTypesAndNonFilesAreLeftToTheLibrary) {
    PcapFileReader reader;
    const std::string path = dir.File("usb.pcap");
    FileImage usb;
    usb.name = "usb";
    usb.linkType = 189;
    usb.recs = {Full(1, 2, "abcd")};
    Write(path, usb);
    EXPECT_FALSE(reader.Open(path.c_str(), 189));
    EXPECT_FALSE(reader.Open(dir.Path().c_str(), 1));  // a directory
    EXPECT_FALSE(reader.Open(dir.File("missing.pcap").c_str(), 1));
    EXPECT_FALSE(reader.IsOpen());
}
