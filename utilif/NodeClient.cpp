#include "utilif/NodeClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "utilif/IpEndPoint.h"
#include "utilif/Logger.h"
#include "utilif/NodeSpool.h"

namespace halden_orvane {

namespace {
constexpr size_t kFrameHeader = NodeClient::kFrameHeaderBytes;
constexpr uint64_t kMaxPayload = 16u << 20;
constexpr size_t kBatchBytes = 256u << 10;  // start writing once this much is pending
constexpr size_t kTailBytes = 1u << 20;     // disk spool appends of about this size
constexpr size_t kRefillBytes = 1u << 20;   // least read back from the disk spool at once
constexpr size_t kWriteSlices = 16;         // blocks of the memory queue in one write
constexpr int kMaxBackoffMs = 30000;
constexpr int kMaxProbeMs = 2000;
constexpr int kMinProbeMs = 100;
constexpr unsigned char kHello = 1, kAck = 2, kBye = 3, kSeq = 4;

void PutU64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

// A protocol frame (hello, sequence, goodbye) into out.
void PutFrame(std::vector<unsigned char>& out, unsigned char type, const unsigned char* payload,
              uint32_t len) {
    out.assign(kFrameHeader + len, 0);
    out[0] = static_cast<unsigned char>(len >> 24);
    out[1] = static_cast<unsigned char>(len >> 16);
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
    out[4] = type;
    if (len)
        memcpy(out.data() + kFrameHeader, payload, len);
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void PutU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint64_t GetU64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t GetU32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Socket I/O of the TLS session through the client's socket, whose writes never raise
// SIGPIPE in whatever process hosts the client.
int BioWrite(BIO* b, const char* buf, int len) {
    auto* sock = static_cast<StreamSocket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const long n = sock->Send(buf, static_cast<size_t>(len));
    if (n == StreamSocket::kAgain)
        BIO_set_retry_write(b);
    return n < 0 ? -1 : static_cast<int>(n);
}

int BioRead(BIO* b, char* buf, int len) {
    auto* sock = static_cast<StreamSocket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const long n = sock->Recv(buf, static_cast<size_t>(len));
    if (n == StreamSocket::kAgain)
        BIO_set_retry_read(b);
    return n < 0 ? -1 : static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orv-socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

std::string SslErrors() {
    std::string text;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}
}  // namespace

NodeClient::NodeClient() = default;

NodeClient::~NodeClient() {
    Close();
    if (ctx_)
        SSL_CTX_free(ctx_);
}

int NodeClient::SetOption(int option, int value) {
    switch (option) {
        case NODE_OPT_DATA_PORT:
            if (value <= 0 || value > 65535)
                return -1;
            dataPort_ = value;
            return 0;
        case NODE_OPT_CHAN:
            if (value != 1 && value != 2)
                return -1;
            chan_ = value;
            return 0;
        case NODE_OPT_SEND_TIMEOUT:
            if (value < 0)
                return -1;
            sendTimeoutMs_ = value == 0 ? 1000 : value;
            return 0;
        case NODE_OPT_SPOOL_SIZE:
            if (value < 0)
                return -1;
            spoolMiB_ = value;
            return 0;
        case NODE_OPT_PROBE_INTERVAL:
            if (value != 0 && (value < kMinProbeMs || value > kMaxProbeMs))
                return -1;
            probeMs_ = value == 0 ? kMaxProbeMs : value;
            return 0;
        case NODE_OPT_WAIT:
            if (value != 0 && value != 1)
                return -1;
            waitMode_ = value == 1;
            return 0;
        case NODE_OPT_MEMORY_SIZE:
            if (value < 0)
                return -1;
            memLimit_ = value == 0 ? kDefaultMemoryBytes : static_cast<size_t>(value);
            return 0;
        default:
            return -1;
    }
}

int NodeClient::SetOption(int option, const char* value) {
    if (!value)
        return -1;
    switch (option) {
        case NODE_OPT_HOST:
            host_ = value;
            return 0;
        case NODE_OPT_SSID:
            if (strlen(value) > 1024)
                return -1;
            ssid_ = value;
            return 0;
        case NODE_OPT_CERT_FILE:
            certFile_ = value;
            return 0;
        case NODE_OPT_CA_FILE:
            caFile_ = value;
            return 0;
        case NODE_OPT_SPOOL_DIR:
            spoolDir_ = value;
            return 0;
        default:
            return -1;
    }
}

int NodeClient::SetOption(int option, const IpEndPoint* value) {
    if (option != NODE_OPT_ENDPOINT || !value || !value->IsValid())
        return -1;
    host_ = value->Address().ToString();
    return 0;
}

NodeClient::Stats NodeClient::GetStats() const {
    Stats s;
    s.queued = queued_.load(std::memory_order_relaxed);
    s.delivered = delivered_.load(std::memory_order_relaxed);
    s.dropped = dropped_.load(std::memory_order_relaxed);
    s.connects = connects_.load(std::memory_order_relaxed);
    s.restored = restored_.load(std::memory_order_relaxed);
    s.spooledDisk = onDisk_.load(std::memory_order_relaxed);
    s.resent = resent_.load(std::memory_order_relaxed);
    s.alreadyHeld = alreadyHeld_.load(std::memory_order_relaxed);
    s.torn = torn_.load(std::memory_order_relaxed);
    // Read in this order, a concurrent reader never sees more leaving than came in.
    const uint64_t in = s.restored + s.queued, out = s.delivered + s.dropped;
    s.spooled = in > out ? in - out : 0;
    return s;
}

void NodeClient::Prepare() {
    if (prepared_)
        return;
    prepared_ = true;
    if (!spoolDir_.empty()) {
        spool_ = std::make_unique<NodeSpool>();
        if (spool_->Open(spoolDir_, uint64_t(spoolMiB_) << 20)) {
            // The bound holds for the whole spool: memory takes no more than the disk.
            if (spoolMiB_ > 0)
                memLimit_ = std::min(memLimit_, size_t(spoolMiB_) << 20);
            nextSeq_ = spool_->FirstSeq();
            restored_.store(spool_->HeldMessages(), std::memory_order_relaxed);
            torn_.store(spool_->TornRecords(), std::memory_order_relaxed);
            onDisk_.store(spool_->UnreadMessages(), std::memory_order_relaxed);
            return;
        }
        spool_.reset();
    }
    // No reservation on disk: the clock in microseconds keeps a new run's numbers above
    // an earlier run's unless that one sent more than a million messages a second.
    using namespace std::chrono;
    nextSeq_ = static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

bool NodeClient::SpoolOn() const {
    return spool_ && spoolMiB_ > 0;
}

bool NodeClient::Backlog() const {
    return tailCount_ > 0 || (spool_ && spool_->UnreadMessages() > 0);
}

void NodeClient::NoteHeld(uint64_t seq, uint64_t start) {
    // A version-2 engine numbers messages by counting; where the numbers jump (a torn
    // record lost, a new run), the stream says so with a sequence frame.
    if (seq != lastSeqInMem_ + 1)
        gaps_.emplace_back(start, seq);
    held_.push_back({seq, mem_.End()});
    lastSeqInMem_ = seq;
}

void NodeClient::AppendHeld(uint64_t seq, const unsigned char* frame, size_t len) {
    const uint64_t start = mem_.End();
    memcpy(mem_.Append(len), frame, len);
    NoteHeld(seq, start);
}

int NodeClient::Send(unsigned char type, const void* data, uint64_t size) {
    if (size && !data) {
        queued_.fetch_add(1, std::memory_order_relaxed);
        NoteDropped(1, "no message data");
        return -1;
    }
    unsigned char* p = Reserve(type, size);
    if (!p)
        return -1;
    if (size)
        std::memcpy(p, data, size);
    Commit();
    return 0;
}

unsigned char* NodeClient::Reserve(unsigned char type, uint64_t size) {
    CloseBatch();
    wouldWait_ = false;
    auto drop = [this](const char* why) -> unsigned char* {
        queued_.fetch_add(1, std::memory_order_relaxed);
        NoteDropped(1, why);
        return nullptr;
    };
    if (size > kMaxPayload || type < 128)
        return drop("not a message the engine takes");
    Prepare();
    if (!sock_.IsOpen())
        Connect();  // when due: a missing engine is probed at the probe interval
    const size_t need = kFrameHeader + size;
    bool toTail = Backlog();
    if (!toTail && mem_.Bytes() > 0 && mem_.Bytes() + need > memLimit_) {
        // Memory is full: first let the engine take what it can.
        if (sock_.IsOpen() && WriteOut(0) && !ReadAcks(0))
            Disconnect(true);
        if (waitMode_) {
            const int64_t deadline = NowMs() + sendTimeoutMs_;
            while (mem_.Bytes() > 0 && mem_.Bytes() + need > memLimit_ &&
                   !interrupted_.load(std::memory_order_relaxed)) {
                const int64_t left = deadline - NowMs();
                if (left <= 0)
                    break;
                if (sock_.IsOpen()) {
                    const int step = static_cast<int>(std::min<int64_t>(left, 50));
                    if (WriteOut(step) && !ReadAcks(Unwritten() ? 0 : step))
                        Disconnect(true);
                } else if (!Connect()) {
                    const int64_t nap = std::min<int64_t>({left, 50, nextAttemptMs_ - NowMs()});
                    if (nap > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(nap));
                }
            }
            if (mem_.Bytes() > 0 && mem_.Bytes() + need > memLimit_) {
                wouldWait_ = true;
                return nullptr;
            }
        } else if (mem_.Bytes() + need > memLimit_) {
            if (!SpoolOn())
                return drop("engine away and the memory spool is full");
            toTail = true;
        }
    }
    unsigned char* p;
    if (toTail) {
        tailReserved_ = tail_.size();
        tail_.resize(tailReserved_ + NodeSpool::kPrefix + need);
        p = tail_.data() + tailReserved_ + NodeSpool::kPrefix;
    } else {
        p = mem_.Append(need);
    }
    reservedTail_ = toTail;
    reservedLen_ = need;
    PutU32(p, static_cast<uint32_t>(size));
    p[4] = type;
    p[5] = p[6] = p[7] = 0;
    return p + kFrameHeader;
}

void NodeClient::Commit() {
    const uint64_t seq = nextSeq_++;
    if (spool_)
        spool_->NoteSeq(seq);
    // Only this thread writes the count (GetStats reads it): a locked addition here would
    // wait for the stores of the message just written, once per message.
    queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (reservedTail_) {
        unsigned char* rec = tail_.data() + tailReserved_;
        NodeSpool::Seal(rec, seq, tail_.size() - tailReserved_ - NodeSpool::kPrefix);
        if (!tailCount_++)
            tailFirst_ = seq;
        tailLast_ = seq;
        if (tail_.size() >= kTailBytes)
            SpillTail();
        return;
    }
    const size_t len = reservedLen_;
    NoteHeld(seq, mem_.End() - len);
    WriteWhenDue(len);
}

void NodeClient::WriteWhenDue(size_t len) {
    // While a backlog streams out, a write is tried once every quarter batch.
    sinceWrite_ += len;
    if (sock_.IsOpen() && Unwritten() >= kBatchBytes && sinceWrite_ >= kBatchBytes / 4) {
        sinceWrite_ = 0;
        // The acknowledgements are read as the stream flows: a socket that never blocks
        // would otherwise leave every message held until the memory bound is reached.
        if (WriteOut(0) && sock_.IsOpen() && !ReadAcks(0))
            Disconnect(true);
    }
}

bool NodeClient::OpenBatch(unsigned char type, size_t bytes) {
    CloseBatch();
    wouldWait_ = false;
    if (type < 128 || bytes > NodeQueue::kBlockBytes)
        return false;
    Prepare();
    if (!sock_.IsOpen())
        Connect();  // when due, as Reserve does
    // Reserve's common case only: every other one (the bound reached, a backlog on disk)
    // stays with Reserve, message by message.
    if (Backlog() || mem_.Bytes() + bytes > memLimit_)
        return false;
    batchPos_ = mem_.End();
    batchBase_ = batchAt_ = mem_.Append(bytes);
    batchLimit_ = batchBase_ + bytes;
    batchSeq_ = nextSeq_;
    batchType_ = type;
    // Every message takes a frame header at least: room for as many held entries.
    held_.Reserve(bytes / kFrameHeader);
    return true;
}

void NodeClient::CloseBatch() {
    if (!batchBase_)
        return;
    const size_t used = static_cast<size_t>(batchAt_ - batchBase_);
    mem_.Unappend(static_cast<size_t>(batchLimit_ - batchAt_));
    batchBase_ = batchAt_ = batchLimit_ = nullptr;
    const uint64_t count = nextSeq_ - batchSeq_;
    if (!count)
        return;
    if (spool_)
        spool_->NoteSeq(nextSeq_ - 1);  // the batch's highest number covers the others
    queued_.store(queued_.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    if (batchSeq_ != lastSeqInMem_ + 1)
        gaps_.emplace_back(batchPos_, batchSeq_);
    lastSeqInMem_ = nextSeq_ - 1;
    WriteWhenDue(used);
}

void NodeClient::Cancel() {
    if (reservedTail_)
        tail_.resize(tailReserved_);
    else
        mem_.Unappend(reservedLen_);
}

void NodeClient::SpillTail() {
    if (!tailCount_)
        return;
    size_t bytes = tail_.size();
    uint64_t count = tailCount_, last = tailLast_;
    const uint64_t room = spool_ ? spool_->Room() : 0;
    if (bytes > room) {
        // The newest messages are the ones given up: what is spooled stays as it is and
        // in order, and the gap sits in one place, where the bound was reached.
        bytes = count = 0;
        for (size_t at = 0; at < tail_.size();) {
            const size_t rec = NodeSpool::RecordLength(tail_.data() + at, tail_.size() - at);
            if (!rec || at + rec > room)
                break;
            last = NodeSpool::RecordSeq(tail_.data() + at);
            at += rec;
            bytes = at;
            ++count;
        }
    }
    if (count && !spool_->Append(tail_.data(), bytes, count, tailFirst_, last))
        count = 0;
    if (count < tailCount_)
        NoteDropped(tailCount_ - count, "disk spool full");
    onDisk_.store(spool_ ? spool_->UnreadMessages() : 0, std::memory_order_relaxed);
    tail_.clear();
    tailCount_ = 0;
}

void NodeClient::SpillMemory() {
    // The whole memory queue goes to an empty disk spool, so that a crash during a long
    // outage loses at most the last tail; it comes back in order once the engine does.
    if (!SpoolOn() || held_.empty() || spool_->HeldMessages() > 0 || tailCount_ > 0)
        return;
    std::vector<unsigned char> recs;
    recs.reserve(mem_.Bytes() + held_.size() * NodeSpool::kPrefix);
    uint64_t start = mem_.Begin();
    for (size_t i = 0; i < held_.size(); ++i) {
        const NodeClientHeld::Entry& h = held_[i];
        const size_t len = static_cast<size_t>(h.end - start);
        const size_t at = recs.size();
        recs.resize(at + NodeSpool::kPrefix + len);
        memcpy(recs.data() + at + NodeSpool::kPrefix, mem_.At(start), len);
        NodeSpool::Seal(recs.data() + at, h.seq, len);
        start = h.end;
    }
    if (!spool_->Append(recs.data(), recs.size(), held_.size(), held_.front().seq,
                        held_.back().seq))
        return;  // does not fit: it stays in memory, still before the disk in order
    mem_.Clear();
    held_.clear();
    gaps_.clear();
    writePos_ = mem_.Begin();
    writtenCount_ = 0;
    onDisk_.store(spool_->UnreadMessages(), std::memory_order_relaxed);
}

void NodeClient::Refill() {
    if (!sock_.IsOpen() || !Backlog())
        return;
    if (spool_ && spool_->UnreadMessages() > 0) {
        if (mem_.Bytes() + kRefillBytes > memLimit_ && mem_.Bytes() > 0)
            return;
        // In steps, so that one read back never holds up the upload thread for long.
        const size_t budget = std::clamp(memLimit_ - std::min(memLimit_, mem_.Bytes()),
                                         kRefillBytes, 8 * kRefillBytes);
        spool_->Read(budget, [this](uint64_t seq, const unsigned char* frame, size_t len) {
            AppendHeld(seq, frame, len);
        });
        if (spool_->Corrupt() > corruptSeen_) {
            NoteDropped(spool_->Corrupt() - corruptSeen_, "disk spool record unreadable");
            corruptSeen_ = spool_->Corrupt();
        }
        onDisk_.store(spool_->UnreadMessages(), std::memory_order_relaxed);
        return;
    }
    if (mem_.Bytes() > 0 && mem_.Bytes() + tail_.size() > memLimit_)
        return;
    for (size_t at = 0; at < tail_.size();) {
        const size_t rec = NodeSpool::RecordLength(tail_.data() + at, tail_.size() - at);
        AppendHeld(NodeSpool::RecordSeq(tail_.data() + at), tail_.data() + at + NodeSpool::kPrefix,
                   rec - NodeSpool::kPrefix);
        at += rec;
    }
    tail_.clear();
    tailCount_ = 0;
}

void NodeClient::NoteDropped(uint64_t n, const char* why) {
    dropped_.fetch_add(n, std::memory_order_relaxed);
    LogDrops(why, false);
}

void NodeClient::LogDrops(const char* why, bool now) {
    const uint64_t total = dropped_.load(std::memory_order_relaxed);
    if (total == dropsLogged_)
        return;
    const int64_t t = NowMs();
    if (!now && t - lastDropLogMs_ < 1000)
        return;
    const Stats s = GetStats();
    ORV_CORE_LOG(LOG_WARN,
                 "engine %s:%d: %" PRIu64 " message(s) dropped (%s), %" PRIu64
                 " dropped in total, %" PRIu64 " spooled",
                 host_.c_str(), dataPort_, total - dropsLogged_, why, total, s.spooled);
    dropsLogged_ = total;
    lastDropLogMs_ = t;
}

int NodeClient::Flush() {
    CloseBatch();
    wouldWait_ = false;
    Prepare();
    LogDrops("engine away and the spool full", false);
    if (held_.empty() && !Backlog()) {
        if (sock_.IsOpen() && !ReadAcks(0))
            Disconnect(true);
        return 0;
    }
    if (!sock_.IsOpen()) {
        if (!Connect()) {
            // An outage: what waits goes to disk, where a crash does not take it.
            if (SpoolOn()) {
                SpillTail();
                SpillMemory();
            }
            return -1;
        }
    }
    Refill();
    if (!WriteOut(sendTimeoutMs_))
        return -1;
    if (sock_.IsOpen() && !ReadAcks(0))
        Disconnect(true);
    return sock_.IsOpen() && Unwritten() == 0 && !Backlog() ? 0 : -1;
}

int NodeClient::IdleMs() const {
    if (held_.empty() && !Backlog())
        return -1;
    if (sock_.IsOpen())
        return Unwritten() > 0 || Backlog() ? 0 : -1;
    return static_cast<int>(std::max<int64_t>(0, nextAttemptMs_ - NowMs()));
}

void NodeClient::Close() {
    CloseBatch();
    if (!prepared_ && !sock_.IsOpen())
        return;
    Prepare();
    if (!sock_.IsOpen() && (!held_.empty() || Backlog()) &&
        !interrupted_.load(std::memory_order_relaxed))
        Connect();
    if (sock_.IsOpen()) {
        const int64_t deadline = NowMs() + sendTimeoutMs_;
        if (WriteOut(sendTimeoutMs_) && Unwritten() == 0 && !Backlog() && ctlOff_ >= ctl_.size()) {
            PutFrame(ctl_, kBye, nullptr, 0);
            ctlOff_ = 0;
            // The engine answers the goodbye with its last acknowledgement.
            if (WriteOut(static_cast<int>(std::max<int64_t>(0, deadline - NowMs())))) {
                while (sock_.IsOpen() && !held_.empty() &&
                       !interrupted_.load(std::memory_order_relaxed)) {
                    const int64_t left = deadline - NowMs();
                    if (left <= 0 || !ReadAcks(static_cast<int>(left)))
                        break;
                }
            }
        }
        if (sock_.IsOpen())
            Disconnect(false);
    }
    // What the engine did not take is kept for the next run, or given up and counted.
    uint64_t lost = 0;
    if (SpoolOn()) {
        SpillTail();
        std::vector<unsigned char> before, after;
        uint64_t nBefore = 0, nAfter = 0, firstBefore = 0, lastBefore = 0, firstAfter = 0,
                 lastAfter = 0;
        const uint64_t diskFirst = spool_->FirstHeldSeq(), diskLast = spool_->LastHeldSeq();
        uint64_t start = mem_.Begin();
        for (size_t i = 0; i < held_.size(); ++i) {
            const NodeClientHeld::Entry& h = held_[i];
            const size_t len = static_cast<size_t>(h.end - start);
            const unsigned char* frame = mem_.At(start);
            start = h.end;
            const bool isBefore = diskFirst == 0 || h.seq < diskFirst;
            if (!isBefore && h.seq <= diskLast)
                continue;  // read back from the disk spool, still there
            std::vector<unsigned char>& v = isBefore ? before : after;
            const size_t at = v.size();
            v.resize(at + NodeSpool::kPrefix + len);
            memcpy(v.data() + at + NodeSpool::kPrefix, frame, len);
            NodeSpool::Seal(v.data() + at, h.seq, len);
            if (isBefore) {
                firstBefore = nBefore++ ? firstBefore : h.seq;
                lastBefore = h.seq;
            } else {
                firstAfter = nAfter++ ? firstAfter : h.seq;
                lastAfter = h.seq;
            }
        }
        if (nBefore &&
            !spool_->Prepend(before.data(), before.size(), nBefore, firstBefore, lastBefore))
            lost += nBefore;
        if (nAfter && !spool_->Append(after.data(), after.size(), nAfter, firstAfter, lastAfter))
            lost += nAfter;
        spool_->Close(nextSeq_, lastReleased_);
    } else {
        lost = held_.size() + tailCount_;
        if (spool_)
            spool_->Close(nextSeq_, lastReleased_);
    }
    held_.clear();
    gaps_.clear();
    mem_.Clear();
    writePos_ = mem_.Begin();
    tail_.clear();
    tailCount_ = 0;
    if (lost)
        dropped_.fetch_add(lost, std::memory_order_relaxed);
    LogDrops("not delivered at the stop", true);
    const Stats s = GetStats();
    onDisk_.store(s.spooled, std::memory_order_relaxed);
    if (s.queued || s.restored)
        ORV_CORE_LOG(LOG_INFO,
                     "engine %s:%d: closed, %" PRIu64 " message(s) delivered, %" PRIu64
                     " dropped, %" PRIu64 " spooled for the next run, %" PRIu64
                     " sent again, %" PRIu64 " not sent again as the engine held them",
                     host_.c_str(), dataPort_, s.delivered, s.dropped, s.spooled, s.resent,
                     s.alreadyHeld);
    spool_.reset();
    prepared_ = false;
}

bool NodeClient::Connect() {
    const int64_t now = NowMs();
    if (now < nextAttemptMs_)
        return false;
    // A missing engine is probed at the probe interval, so that its return is noticed
    // at once; only one that refuses the hello is given more time. The first failure
    // of an outage is a warning, the probes after it are debug lines.
    auto fail = [&](const char* what, const std::string& why) {
        const int wait = refusedBackoffMs_ ? refusedBackoffMs_ : probeMs_;
        ORV_CORE_LOG(probeFailures_++ == 0 ? LOG_WARN : LOG_DEBUG,
                     "engine %s:%d: %s failed: %s, retry in %d ms", host_.c_str(), dataPort_, what,
                     why.c_str(), wait);
        nextAttemptMs_ = NowMs() + wait;
        return false;
    };
    IpEndPoint ep;
    if (dataPort_ <= 0 || !ep.Assign(host_.c_str(), static_cast<uint16_t>(dataPort_)))
        return fail("address", "not a numeric address and port");
    const char* step = "";
    std::string why;
    if (!sock_.Connect(ep, sendTimeoutMs_, step, why))
        return fail(step, why);
    if (chan_ == 2 && !TlsHandshake()) {
        sock_.Close();
        return fail("TLS handshake", SslErrors());
    }
    probeFailures_ = 0;
    connects_.fetch_add(1, std::memory_order_relaxed);
    Refill();
    // The stream starts again with the oldest message not acknowledged.
    const uint64_t first = held_.empty() ? nextSeq_ : held_.front().seq;
    ORV_CORE_LOG(LOG_INFO,
                 "connected to engine %s:%d (%s, version %d), %zu message(s) to send again",
                 host_.c_str(), dataPort_, chan_ == 2 ? "tls" : "tcp", version_,
                 static_cast<size_t>(held_.CountUpTo(highestWritten_, held_.size())));
    // The hello opens the stream; it is no message of the caller's.
    unsigned char hello[8 + 1024 + 8];
    memcpy(hello, "ORVN", 4);
    hello[4] = 0;
    hello[5] = static_cast<unsigned char>(version_);
    hello[6] = static_cast<unsigned char>(ssid_.size() >> 8);
    hello[7] = static_cast<unsigned char>(ssid_.size());
    memcpy(hello + 8, ssid_.data(), ssid_.size());
    uint32_t len = static_cast<uint32_t>(8 + ssid_.size());
    if (version_ == 2) {
        PutU64(hello + len, first);
        len += 8;
    }
    PutFrame(ctl_, kHello, hello, len);
    ctlOff_ = 0;
    writePos_ = mem_.Begin();
    writtenCount_ = 0;
    connAcked_ = 0;
    acked_ = false;
    gotFirstAck_ = false;
    announcedPos_ = UINT64_MAX;
    resendUntil_ = highestWritten_;
    in_.clear();
    return true;
}

bool NodeClient::TlsHandshake() {
    if (!ctx_) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_)
            return false;
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_use_certificate_chain_file(ctx_, certFile_.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, certFile_.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(ctx_, caFile_.c_str(), nullptr) != 1) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
            return false;
        }
    }
    ssl_ = SSL_new(ctx_);
    BIO* bio = ssl_ ? BIO_new(SocketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return false;
    }
    BIO_set_data(bio, &sock_);
    SSL_set_bio(ssl_, bio, bio);
    // The engine is known by its address: its certificate must name it.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
    const int64_t deadline = NowMs() + sendTimeoutMs_;
    for (;;) {
        const int rc = SSL_connect(ssl_);
        if (rc == 1)
            return true;
        const int e = SSL_get_error(ssl_, rc);
        const int64_t left = deadline - NowMs();
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || left <= 0)
            break;
        const bool read = e == SSL_ERROR_WANT_READ;
        if (sock_.Wait(read, !read, static_cast<int>(left)) <= 0)
            break;
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
}

void NodeClient::Disconnect(bool lost) {
    if (ssl_) {
        if (!lost)
            SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    sock_.Close();
    // The engine may still read what this connection took by reference: those blocks
    // are not written again.
    mem_.Retire();
    in_.clear();
    ctl_.clear();
    ctlOff_ = 0;
    if (!lost)
        return;
    if (!acked_) {
        // Closed before any acknowledgement: an engine that refuses the hello. One that
        // never took this version may take the other.
        if (!versionKnown_)
            version_ = version_ == 2 ? 1 : 2;
        refusedBackoffMs_ =
            std::min(refusedBackoffMs_ ? refusedBackoffMs_ * 2 : probeMs_, kMaxBackoffMs);
        nextAttemptMs_ = NowMs() + refusedBackoffMs_;
    } else {
        nextAttemptMs_ = 0;  // it may be back at once
    }
    ORV_CORE_LOG(LOG_WARN, "connection to engine %s:%d lost, %zu message(s) held to send again",
                 host_.c_str(), dataPort_, held_.size());
}

long NodeClient::IoWrite(const IoSlice* v, size_t count, bool control, bool& wantRead) {
    wantRead = false;
    if (!ssl_) {
        // Queued messages go by reference: the kernel neither allocates nor copies for
        // them (mem_ leaves them unchanged until acknowledged). A control frame is
        // rewritten in place, so it is copied; it is only written while nothing pinned
        // waits before it.
        const long w = control ? sock_.Send(v[0].data, v[0].size) : sock_.SendPinned(v, count);
        return w == StreamSocket::kAgain ? 0 : w;
    }
    // The session cuts what it is given into records of its own: one buffer at a time.
    const int w =
        SSL_write(ssl_, v[0].data, static_cast<int>(std::min<size_t>(v[0].size, 1u << 30)));
    if (w > 0)
        return w;
    const int e = SSL_get_error(ssl_, w);
    wantRead = e == SSL_ERROR_WANT_READ;
    return (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) ? 0 : -1;
}

long NodeClient::IoRead(unsigned char* p, size_t n, bool& wantWrite) {
    wantWrite = false;
    if (!ssl_) {
        const long r = sock_.Recv(p, n);
        if (r > 0)
            return r;
        return r == StreamSocket::kAgain ? 0 : -1;
    }
    const int r = SSL_read(ssl_, p, static_cast<int>(n));
    if (r > 0)
        return r;
    const int e = SSL_get_error(ssl_, r);
    wantWrite = e == SSL_ERROR_WANT_WRITE;
    return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? 0 : -1;
}

bool NodeClient::WriteOut(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (sock_.IsOpen()) {
        IoSlice v[kWriteSlices];
        size_t count = 0;
        bool control = false;
        if (ctlOff_ < ctl_.size()) {
            v[0] = {ctl_.data() + ctlOff_, ctl_.size() - ctlOff_};
            count = 1;
            control = true;
        } else if (version_ == 2 && !gotFirstAck_) {
            // Data only once the engine said what it holds: nothing it has is sent again,
            // and an engine that refuses this version closes on the hello alone.
            if (!ReadAcks(0)) {
                Disconnect(true);
                return false;
            }
            if (gotFirstAck_)
                continue;
            const int64_t left = deadline - NowMs();
            if (left <= 0 || interrupted_.load(std::memory_order_relaxed))
                return true;
            if (sock_.Wait(true, false, static_cast<int>(std::min<int64_t>(left, 100))) < 0) {
                Disconnect(true);
                return false;
            }
            continue;
        } else {
            if (Unwritten() == 0) {
                if (!Backlog())
                    return true;
                Refill();
                if (Unwritten() == 0)
                    return true;
            }
            uint64_t limit = mem_.End();
            for (const auto& [pos, seq] : gaps_) {
                if (pos < writePos_)
                    continue;
                if (pos == writePos_ && announcedPos_ != pos) {
                    announcedPos_ = pos;
                    if (version_ == 2) {
                        unsigned char v[8];
                        PutU64(v, seq);
                        PutFrame(ctl_, kSeq, v, 8);
                        ctlOff_ = 0;
                    }
                    continue;
                }
                if (pos > writePos_) {
                    limit = pos;
                    break;
                }
            }
            if (ctlOff_ < ctl_.size())
                continue;
            // Blocks in one gathered write: nothing is copied to be sent.
            count = mem_.Gather(writePos_, limit, v, kWriteSlices);
        }
        bool wantRead = false;
        const long w = IoWrite(v, count, control, wantRead);
        if (w < 0) {
            Disconnect(true);
            return false;
        }
        if (w > 0) {
            if (control) {
                ctlOff_ += static_cast<size_t>(w);
                continue;
            }
            writePos_ += static_cast<uint64_t>(w);
            // The messages wholly written now (a write covers thousands) and, of those,
            // the ones an earlier connection wrote: both by search, as numbers and ends
            // grow along the held messages.
            const size_t before = writtenCount_;
            const size_t n = held_.CountEndingBy(writePos_, before);
            if (n > before) {
                highestWritten_ = std::max(highestWritten_, held_[n - 1].seq);
                const size_t again = held_.CountUpTo(resendUntil_, n);
                if (again > before)
                    resent_.fetch_add(again - before, std::memory_order_relaxed);
                writtenCount_ = n;
            }
            continue;
        }
        // Blocked: read what the engine says meanwhile, so that neither side's
        // acknowledgements can fill the other's buffers.
        if (!ReadAcks(0)) {
            Disconnect(true);
            return false;
        }
        const int64_t left = deadline - NowMs();
        if (left <= 0 || interrupted_.load(std::memory_order_relaxed))
            return true;
        if (sock_.Wait(true, !wantRead, static_cast<int>(std::min<int64_t>(left, 100))) < 0) {
            Disconnect(true);
            return false;
        }
    }
    return false;
}

void NodeClient::Release(size_t count) {
    uint64_t end = mem_.Begin();
    if (count) {
        end = held_[count - 1].end;
        lastReleased_ = held_[count - 1].seq;
        held_.pop_front(count);
    }
    mem_.ReleaseTo(end);
    writtenCount_ -= std::min(writtenCount_, count);
    writePos_ = std::max(writePos_, mem_.Begin());
    while (!gaps_.empty() && gaps_.front().first < mem_.Begin())
        gaps_.pop_front();
    delivered_.fetch_add(count, std::memory_order_relaxed);
    if (spool_)
        spool_->Release(lastReleased_);
}

void NodeClient::OnAck(uint64_t value) {
    acked_ = true;
    versionKnown_ = true;
    refusedBackoffMs_ = 0;
    if (version_ == 1) {
        // Messages taken on this connection, which started with the oldest held one.
        if (value > connAcked_ && value - connAcked_ <= writtenCount_) {
            Release(static_cast<size_t>(value - connAcked_));
            connAcked_ = value;
        }
        return;
    }
    size_t n = 0;
    if (!gotFirstAck_) {
        // What the engine already holds (its acknowledgement was lost with the last
        // connection) is delivered: it is not sent again.
        gotFirstAck_ = true;
        if (value >= nextSeq_) {
            ORV_CORE_LOG(LOG_ERROR,
                         "engine %s:%d holds sequence numbers up to %" PRIu64
                         ", beyond this agent's %" PRIu64 ": numbering continues above them",
                         host_.c_str(), dataPort_, value, nextSeq_);
            nextSeq_ = value + 1;
        }
        n = held_.CountUpTo(value, held_.size());
        alreadyHeld_.fetch_add(n, std::memory_order_relaxed);
        if (n) {
            Release(n);
            // The hello named the first of those: the stream says where it goes on.
            if (!held_.empty() && (gaps_.empty() || gaps_.front().first != mem_.Begin()))
                gaps_.emplace_front(mem_.Begin(), held_.front().seq);
        }
        return;
    }
    n = held_.CountUpTo(value, writtenCount_);
    if (n)
        Release(n);
}

bool NodeClient::ReadAcks(int timeoutMs) {
    if (!sock_.IsOpen())
        return false;
    const int64_t deadline = NowMs() + timeoutMs;
    bool gotAck = false;
    for (;;) {
        unsigned char buf[4096];
        bool wantWrite = false;
        const long n = IoRead(buf, sizeof buf, wantWrite);
        if (n < 0)
            return false;
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            size_t at = 0;
            while (in_.size() - at >= kFrameHeader) {
                const uint32_t len = GetU32(&in_[at]);
                if (len > 64)
                    return false;  // the engine only acknowledges
                if (in_.size() - at < kFrameHeader + len)
                    break;
                if (in_[at + 4] == kAck && len == 8) {
                    OnAck(GetU64(&in_[at + kFrameHeader]));
                    gotAck = true;
                }
                at += kFrameHeader + len;
            }
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        // What came is all read: a caller waiting for room or for the last
        // acknowledgement looks again at once instead of after the whole time-out.
        const int64_t left = deadline - NowMs();
        if (gotAck || left <= 0 || interrupted_.load(std::memory_order_relaxed))
            return true;
        if (sock_.Wait(!wantWrite, wantWrite, static_cast<int>(std::min<int64_t>(left, 100))) < 0)
            return false;
    }
}

}  // namespace halden_orvane
