/*
 * Keeps messages in segment files on disk until they are acknowledged, so that a later run can
 * deliver what an earlier one did not, and reserves sequence numbers ahead so that a later run
 * starts above them. Open reads the last reservation, scans the segments left behind and starts
 * the renewal thread. Append and Prepend then write sealed records, Read hands them out oldest
 * first, and Release deletes files that are both read and acknowledged. NoteSeq and the thread
 * share wanted_, attempted_ and quit_ under renewMtx_, while durable_ is atomic. Close writes the
 * final numbers and leaves the files for the next Open.
 */
#include "utilif/NodeSpool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <system_error>

#include "utilif/FdIo.h"
#include "utilif/FileSys.h"
#include "utilif/Logger.h"
#include "utilif/Path.h"

namespace halden_orvane {

namespace {
constexpr unsigned char kMagic[4] = {'O', 'R', 'V', 'S'};
// Bytes of a frame before its payload; the first four are the payload length.
constexpr size_t kFrameHeader = 8;
// Bounds a length read from disk before it is used in any sum, and sizes the buffer of Read so
// that one refill has room for the largest record.
constexpr uint32_t kMaxPayload = 16u << 20;
constexpr size_t kReadChunk = 4u << 20;
// A renewal that failed is tried again after this long.
constexpr auto kRenewRetry = std::chrono::seconds(1);
constexpr const char* kReservationFile = "sequence";
constexpr const char* kSuffix = ".spool";

// The common reflected CRC-32: the nine characters "123456789" give 0xcbf43926. The table is built
// on the first call, which the language makes safe even if two threads arrive together.
uint32_t Crc32(const unsigned char* p, size_t n) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// Big-endian, whatever the machine: 0x0102 is stored as six zero bytes, then 01 02. Files on disk
// depend on this order.
void PutU64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}
uint64_t GetU64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}
void PutU32(unsigned char* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}
uint32_t GetU32(const unsigned char* p) {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Length of the record at p (prefix and frame) when it is whole and sound, else 0.
size_t RecordAt(const unsigned char* p, size_t avail, bool checkCrc) {
    // Layout of a record: sequence number at 0, checksum at 8, magic at 12, frame from kPrefix on.
    // A result of 0 does not tell a record cut short by avail from a damaged one, so callers first
    // read more and only then give up.
    if (avail < NodeSpool::kPrefix + kFrameHeader || memcmp(p + 12, kMagic, 4) != 0)
        return 0;
    const uint32_t len = GetU32(p + NodeSpool::kPrefix);
    if (len > kMaxPayload || avail < NodeSpool::kPrefix + kFrameHeader + len)
        return 0;
    const size_t frameLen = kFrameHeader + len;
    // The checksum covers the frame, header included, but not the prefix. Scan asks for it; Read
    // and RecordLength go by magic and length alone.
    if (checkCrc && Crc32(p + NodeSpool::kPrefix, frameLen) != GetU32(p + 8))
        return 0;
    return NodeSpool::kPrefix + frameLen;
}

int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

// Unlike Close, this writes no final reservation: the next run goes by the last one that was
// written. The thread is joined first because it uses the members, and a std::thread destroyed
// while joinable ends the process.
NodeSpool::~NodeSpool() {
    StopRenewal();
    if (appendFd_ >= 0)
        CloseFd(appendFd_);
    if (readFd_ >= 0)
        CloseFd(readFd_);
}

// Fills in the prefix of a record whose frame is already complete at kPrefix; a frame changed
// afterwards no longer matches its checksum and Scan would stop at it.
void NodeSpool::Seal(unsigned char* record, uint64_t seq, size_t frameLen) {
    PutU64(record, seq);
    PutU32(record + 8, Crc32(record + kPrefix, frameLen));
    memcpy(record + 12, kMagic, 4);
}

uint64_t NodeSpool::RecordSeq(const unsigned char* record) {
    return GetU64(record);
}

size_t NodeSpool::RecordLength(const unsigned char* record, size_t avail) {
    return RecordAt(record, avail, false);
}

// Sixteen zero-padded hex digits make the order of names the order of numbers, which the sort in
// Open relies on: 255 gives "/00000000000000ff.spool".
std::string NodeSpool::SegmentPath(uint64_t firstSeq) const {
    char name[40];
    snprintf(name, sizeof name, "/%016" PRIx64 "%s", firstSeq, kSuffix);
    return dir_ + name;
}

bool NodeSpool::Open(const std::string& dir, uint64_t maxBytes) {
    if (dir.empty())
        return false;
    // The parents as well: a fresh installation has no var directory yet.
    if (!Path::MakeDirs(dir, 0700)) {
        ORV_CORE_LOG(LOG_WARN, "spool directory %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    dir_ = dir;
    max_ = maxBytes;
    uint64_t reserved = 0;
    {
        std::string text;
        // The file holds two decimal numbers, as WriteReservation puts them: "5000 4200" means
        // that numbers below 5000 may be used and that those up to 4200 were acknowledged, so they
        // are not delivered again. Without the file the reservation counts as 0.
        if (ReadWholeFile(dir_ + "/" + kReservationFile, text)) {
            char* end = nullptr;
            reserved = strtoull(text.c_str(), &end, 10);
            skip_ = strtoull(end, nullptr, 10);
        }
    }
    // With maxBytes 0, segments of an earlier run are neither scanned nor removed, but the
    // reservation below is still kept.
    if (maxBytes > 0) {
        std::vector<std::string> names;
        ListDir(dir_, names);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) {
                                       return n.size() != 16 + strlen(kSuffix) ||
                                              n.compare(16, std::string::npos, kSuffix) != 0;
                                   }),
                    names.end());
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            Segment seg;
            seg.path = dir_ + "/" + n;
            if (Scan(seg)) {
                segments_.push_back(seg);
                bytes_ += seg.bytes;
                held_ += seg.messages;
            } else {
                RemoveFile(seg.path);
            }
        }
        unread_ = held_;
        if (held_)
            ORV_CORE_LOG(LOG_INFO, "spool %s: %" PRIu64 " message(s) of an earlier run to deliver",
                         dir_.c_str(), held_);
    }
    // Numbers of this run start above all that an earlier run may have used, and above
    // the clock in microseconds, which stands in for a reservation that was lost.
    firstFree_ = std::max<uint64_t>({reserved, LastHeldSeq() + 1, static_cast<uint64_t>(NowUs())});
    // The first reservation is written here, before any number is used; a failed one
    // is tried again by the renewal thread.
    durable_.store(0, std::memory_order_relaxed);
    // attempted_ is set level with wanted_ before the write, so that if it fails NoteSeq does not
    // wait for an attempt that was already made. All of this needs no lock, as the thread starts
    // only afterwards.
    wanted_ = firstFree_ + kReserveAhead;
    attempted_ = wanted_;
    quit_ = false;
    if (WriteReservation(wanted_, skip_))
        durable_.store(wanted_, std::memory_order_release);
    try {
        renewer_ = std::thread([this] { RenewLoop(); });
    } catch (const std::system_error& e) {
        ORV_CORE_LOG(LOG_WARN, "spool %s: no renewal thread: %s", dir_.c_str(), e.what());
        // Only the memory of the segments is dropped; their files stay on disk for a later Open.
        dir_.clear();
        segments_.clear();
        bytes_ = held_ = unread_ = 0;
        return false;
    }
    return true;
}

// Walks the records of a file, counting those above skip_, and sets seg.bytes to the end of the
// last whole one. False tells Open not to keep the segment.
bool NodeSpool::Scan(Segment& seg) {
    const int fd = OpenReadWrite(seg.path);
    if (fd < 0)
        return false;
    std::vector<unsigned char> buf;
    uint64_t offset = 0;  // of buf[0] in the file
    size_t at = 0;
    bool eof = false;
    for (;;) {
        const size_t rec = RecordAt(buf.data() + at, buf.size() - at, true);
        if (rec) {
            const uint64_t seq = GetU64(buf.data() + at);
            // Records up to skip_ are left out of the counts but remain in the file; Read steps
            // over them by the same test, so messages and readMessages agree.
            if (seq > skip_) {
                if (!seg.messages)
                    seg.firstSeq = seq;
                seg.lastSeq = seq;
                ++seg.messages;
            }
            at += rec;
            continue;
        }
        if (eof)
            break;
        // Keep the partial record and read more.
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
        // Say the first 4194304 bytes hold whole records up to 4194000: offset becomes 4194000,
        // 304 bytes are kept, and the next read starts at 4194304 again.
        offset += at;
        at = 0;
        const size_t have = buf.size();
        buf.resize(have + kReadChunk);
        const long long n = ReadAt(fd, buf.data() + have, kReadChunk, offset + have);
        buf.resize(have + static_cast<size_t>(std::max(n, 0LL)));
        eof = n <= 0;
    }
    seg.bytes = offset + at;
    const uint64_t rest = buf.size() - at;
    if (rest) {
        // A crash in the middle of an append leaves part of a record: it is lost, and
        // only it (appends never reach past a record another one follows).
        ++torn_;
        ORV_CORE_LOG(LOG_WARN,
                     "spool file %s: record at offset %" PRIu64 " is torn, %" PRIu64
                     " byte(s) cut, 1 message lost",
                     seg.path.c_str(), seg.bytes, rest);
        if (!TruncateFd(fd, seg.bytes))
            ORV_CORE_LOG(LOG_WARN, "spool file %s: cannot cut: %s", seg.path.c_str(),
                         strerror(errno));
    }
    CloseFd(fd);
    return seg.messages > 0;
}

bool NodeSpool::WriteReservation(uint64_t upTo, uint64_t acked) {
    const std::string text = std::to_string(upTo) + " " + std::to_string(acked) + "\n";
    // Synced: after a power loss an older reservation would hand out used numbers.
    ReplaceOptions options;
    options.mode = 0600;
    if (AtomicReplace(dir_ + "/" + kReservationFile, text, options))
        return true;
    ORV_CORE_LOG(LOG_WARN, "spool %s: cannot keep the sequence reservation: %s", dir_.c_str(),
                 strerror(errno));
    return false;
}

void NodeSpool::RenewLoop() {
    std::unique_lock<std::mutex> lk(renewMtx_);
    bool failed = false;
    while (!quit_) {
        if (failed) {
            // Only quit_ ends this pause early; a wanted_ raised meanwhile is picked up when it is
            // over.
            renewCv_.wait_for(lk, kRenewRetry, [this] { return quit_; });
            failed = false;
            continue;
        }
        if (wanted_ <= durable_.load(std::memory_order_relaxed)) {
            // A wake-up without cause does no harm, since the loop tests quit_ and wanted_ again.
            renewCv_.wait(lk);
            continue;
        }
        const uint64_t upTo = wanted_;
        // The write is synced and can be slow, so it runs unlocked: NoteSeq can raise wanted_
        // meanwhile. upTo keeps the value actually written, and a higher wanted_ leads to another
        // round.
        lk.unlock();
        if (renewalHook_)
            renewalHook_();
        const bool ok = WriteReservation(upTo, skip_);
        lk.lock();
        // Set after a failure too; otherwise a NoteSeq waiting in done would be held for as long
        // as the disk refuses.
        attempted_ = upTo;
        if (ok)
            durable_.store(upTo, std::memory_order_release);
        failed = !ok;
        doneCv_.notify_all();
    }
}

void NodeSpool::StopRenewal() {
    if (!renewer_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(renewMtx_);
        // Changed under the lock so that the thread cannot miss it between testing quit_ and going
        // to sleep.
        quit_ = true;
    }
    renewCv_.notify_all();
    renewer_.join();
}

// Called with a number about to be used. Renewal is asked for when half of the reserve is left, so
// that it normally ends before the numbers run out. Were kReserveAhead 1000 and wanted_ 5000, 4499
// would return at once if below durable_, while 4500 would move wanted_ to 5500.
void NodeSpool::NoteSeq(uint64_t seq) {
    // wanted_ is written on this thread only, so it is read here without the lock.
    if (!IsOpen() ||
        (seq + kReserveAhead / 2 < wanted_ && seq < durable_.load(std::memory_order_acquire)))
        return;
    std::unique_lock<std::mutex> lk(renewMtx_);
    if (seq + kReserveAhead / 2 >= wanted_) {
        wanted_ = seq + kReserveAhead;
        renewCv_.notify_one();
    }
    // No number at or past the end on disk is handed out before the renewal is there;
    // while the disk refuses it (logged), the numbers go on unreserved, as the clock
    // still keeps a later run's numbers above them unless this one outran it.
    const auto done = [&] {
        return seq < durable_.load(std::memory_order_relaxed) || attempted_ >= wanted_;
    };
    if (done())
        return;
    // Counts the calls that had to block, not those that merely asked for a renewal.
    ++waits_;
    doneCv_.wait(lk, done);
}

uint64_t NodeSpool::ReservationWaits() const {
    std::lock_guard<std::mutex> lk(renewMtx_);
    return waits_;
}

void NodeSpool::Close(uint64_t next, uint64_t acked) {
    if (!IsOpen())
        return;
    // Joined before the final write, so that a renewal still under way cannot replace it with
    // older numbers.
    StopRenewal();
    WriteReservation(std::max(next, firstFree_), std::max(acked, skip_));
    if (appendFd_ >= 0)
        CloseFd(appendFd_);
    if (readFd_ >= 0)
        CloseFd(readFd_);
    appendFd_ = readFd_ = -1;
    segments_.clear();
    dir_.clear();
    bytes_ = held_ = unread_ = 0;
}

uint64_t NodeSpool::FirstHeldSeq() const {
    return segments_.empty() ? 0 : segments_.front().firstSeq;
}

uint64_t NodeSpool::LastHeldSeq() const {
    return segments_.empty() ? 0 : segments_.back().lastSeq;
}

// Writes a batch to a new file of its own (create) or through appendFd_ to the newest segment. The
// counters move only once all bytes are written, so a failed batch leaves them as they were.
bool NodeSpool::WriteSegment(Segment& seg, const unsigned char* records, size_t bytes,
                             uint64_t count, uint64_t lastSeq, bool create) {
    int fd = -1;
    if (create) {
        fd = CreateTruncated(seg.path, 0600);
    } else {
        // Still closed when the newest segment comes from an earlier run; appending then continues
        // that file.
        if (appendFd_ < 0)
            appendFd_ = OpenAppendExisting(seg.path);
        fd = appendFd_;
    }
    if (fd < 0 || !WriteFully(fd, records, bytes)) {
        ORV_CORE_LOG(LOG_WARN, "spool file %s: write failed: %s", seg.path.c_str(),
                     strerror(errno));
        if (fd >= 0 && !create)
            (void)TruncateFd(fd, seg.bytes);  // no half record stays
        if (create && fd >= 0) {
            CloseFd(fd);
            RemoveFile(seg.path);
        }
        return false;
    }
    if (create && fd != appendFd_)
        CloseFd(fd);
    seg.bytes += bytes;
    seg.messages += count;
    seg.lastSeq = lastSeq;
    bytes_ += bytes;
    held_ += count;
    unread_ += count;
    return true;
}

bool NodeSpool::Append(const unsigned char* records, size_t bytes, uint64_t count,
                       uint64_t firstSeq, uint64_t lastSeq) {
    if (!IsOpen() || !count || bytes > Room())
        return false;
    // The size is tested before the batch, not with it: a segment one byte short of kSegmentBytes
    // still takes a whole batch and ends up larger.
    if (segments_.empty() || segments_.back().bytes >= kSegmentBytes) {
        if (appendFd_ >= 0)
            CloseFd(appendFd_);
        appendFd_ = -1;
        Segment seg;
        seg.path = SegmentPath(firstSeq);
        seg.firstSeq = firstSeq;
        appendFd_ = CreateAppend(seg.path, 0600);
        if (appendFd_ < 0 || !WriteSegment(seg, records, bytes, count, lastSeq, false)) {
            ORV_CORE_LOG(LOG_WARN, "spool file %s: %s", seg.path.c_str(), strerror(errno));
            if (appendFd_ >= 0)
                CloseFd(appendFd_);
            appendFd_ = -1;
            RemoveFile(seg.path);
            return false;
        }
        // Listed only after its first batch is written, so no segment in the list is without
        // records.
        segments_.push_back(seg);
        return true;
    }
    return WriteSegment(segments_.back(), records, bytes, count, lastSeq, false);
}

// Puts messages older than all held ones in front, in a segment of their own. The check on lastSeq
// keeps segments_ ordered by number, which FirstHeldSeq, LastHeldSeq and Release rely on.
bool NodeSpool::Prepend(const unsigned char* records, size_t bytes, uint64_t count,
                        uint64_t firstSeq, uint64_t lastSeq) {
    if (segments_.empty())
        return Append(records, bytes, count, firstSeq, lastSeq);
    if (!IsOpen() || !count || bytes > Room() || lastSeq >= segments_.front().firstSeq)
        return false;
    Segment seg;
    seg.path = SegmentPath(firstSeq);
    seg.firstSeq = firstSeq;
    if (!WriteSegment(seg, records, bytes, count, lastSeq, true))
        return false;
    segments_.push_front(seg);
    return true;
}

size_t NodeSpool::Read(size_t maxBytes,
                       const std::function<void(uint64_t, const unsigned char*, size_t)>& take) {
    size_t handed = 0;
    auto it = segments_.begin();
    // Segments read to their end may still be listed, waiting for their acknowledgement in
    // Release.
    while (it != segments_.end() && it->readOffset >= it->bytes)
        ++it;
    // The limit is tested before each record and counts frames without prefixes: with maxBytes 100
    // and frames of 60 bytes, two are handed out and 120 is returned.
    while (it != segments_.end() && handed < maxBytes) {
        Segment& seg = *it;
        if (readPath_ != seg.path) {
            if (readFd_ >= 0)
                CloseFd(readFd_);
            readFd_ = OpenRead(seg.path);
            readPath_ = seg.path;
            readStart_ = readEnd_ = 0;
        }
        // The buffer outlives the call. It runs short when a record is cut at its end, or when the
        // segment has been appended to since the last refill.
        if (readEnd_ - readStart_ < kPrefix + kFrameHeader ||
            !RecordAt(readBuf_.data() + readStart_, readEnd_ - readStart_, false)) {
            // Refill from the record at readOffset in one large read.
            readBuf_.resize(std::max(kReadChunk, readEnd_ - readStart_ + (kMaxPayload + 64)));
            const long long n =
                readFd_ < 0 ? -1
                            : ReadAt(readFd_, readBuf_.data(), readBuf_.size(), seg.readOffset);
            readStart_ = 0;
            readEnd_ = static_cast<size_t>(std::max(n, 0LL));
        }
        const size_t rec = RecordAt(readBuf_.data() + readStart_, readEnd_ - readStart_, false);
        if (!rec) {
            // What was read back is not what was written: the rest of the segment is
            // given up and counted.
            const uint64_t lost = seg.messages - seg.readMessages;
            corrupt_ += lost;
            ORV_CORE_LOG(LOG_WARN,
                         "spool file %s: unreadable at offset %" PRIu64 ", %" PRIu64
                         " message(s) lost",
                         seg.path.c_str(), seg.readOffset, lost);
            unread_ -= lost;
            seg.readMessages = seg.messages;
            seg.readOffset = seg.bytes;
            readStart_ = readEnd_ = 0;
            ++it;
            continue;
        }
        const unsigned char* p = readBuf_.data() + readStart_;
        readStart_ += rec;
        seg.readOffset += rec;
        if (GetU64(p) > skip_) {
            // The pointer leads into readBuf_, which a later refill overwrites, so take must copy
            // what it wants to keep.
            take(GetU64(p), p + kPrefix, rec - kPrefix);
            handed += rec - kPrefix;
            ++seg.readMessages;
            --unread_;
        }
        if (seg.readOffset >= seg.bytes) {
            readStart_ = readEnd_ = 0;
            ++it;
        }
    }
    return handed;
}

// Files go whole and from the oldest on. With segments ending at 100, 200 and 300, all read, an
// acknowledgement of 250 deletes two; the third stays entire, and its bytes stay counted in
// bytes_.
void NodeSpool::Release(uint64_t acked) {
    while (!segments_.empty()) {
        Segment& seg = segments_.front();
        if (seg.readOffset < seg.bytes || seg.lastSeq > acked)
            break;
        // The last segment may still take appends.
        if (segments_.size() == 1 && appendFd_ >= 0) {
            // appendFd_ belongs to the newest segment, so it is closed only when that one is
            // going; the next Append then starts a new file.
            CloseFd(appendFd_);
            appendFd_ = -1;
        }
        if (readPath_ == seg.path) {
            if (readFd_ >= 0)
                CloseFd(readFd_);
            readFd_ = -1;
            readPath_.clear();
            readStart_ = readEnd_ = 0;
        }
        RemoveFile(seg.path);
        bytes_ -= seg.bytes;
        held_ -= seg.messages;
        segments_.pop_front();
    }
}

}  // namespace halden_orvane
