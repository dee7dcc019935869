// orv-engine-sink: accepts agents' node-client connections, validates every message,
// writes the packet frames to a pcap file and prints a JSON summary on exit.
//
// It acknowledges a message only once the message is in its output (flushed, and synced
// with --fsync), so that what it acknowledged survives its own kill. With --state it
// keeps, across restarts, the last sequence number it holds for each agent: an agent
// that sends a frame again after a reconnect has it counted as a duplicate instead of
// stored twice.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PacketFrameReader.h"
#include "utilif/Digest.h"
#include "utilif/FdIo.h"
#include "utilif/FileSys.h"
#include "utilif/IpEndPoint.h"

namespace {

constexpr size_t kHeader = 8;
constexpr uint32_t kMaxPayload = 16u << 20;
constexpr unsigned char kHello = 1, kAck = 2, kBye = 3, kSeq = 4, kPacketFrame = 128;
constexpr unsigned char kFirstMessageType = 128;

struct Options {
    std::string listen;
    std::string pcapOut;
    std::string readyFile;
    std::string tlsCert;
    std::string tlsKey;  // empty: the key is in tlsCert
    std::string tlsCa;
    std::string stateFile;  // empty: nothing kept across runs
    bool fsync = false;
    int maxVersion = 2;  // of the hello taken
    uint64_t count = 0;  // 0: until a signal
};

void Usage() {
    fprintf(
        stderr,
        "usage: orv-engine-sink --listen ADDR:PORT [--pcap-out FILE] [--count N]\n"
        "                       [--tls-cert PEM [--tls-key PEM] --tls-ca PEM] [--ready-file FILE]\n"
        "                       [--state FILE] [--fsync] [--hello-version 1]\n"
        "  --state      keeps the last sequence number held for each agent and the totals\n"
        "               across runs; the pcap output is continued, cut back to what was\n"
        "               acknowledged\n"
        "  --fsync      syncs the output (and state) to disk before every acknowledgement\n"
        "  --hello-version 1  refuses hellos of version 2, as an engine without sequence\n"
        "               numbers does\n"
        "  --tls-cert   certificate of the sink, with its key unless --tls-key (enables TLS)\n"
        "  --tls-ca     CA the agents' certificates must chain to (required with TLS)\n"
        "  --ready-file written with the bound ADDR:PORT once listening\n");
}

int g_wakePipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 's';
    [[maybe_unused]] ssize_t n = write(g_wakePipe[1], &c, 1);
}

// Frames in arrival order; the file's link type is that of the first frame.
class PcapWriter {
  public:
    // Starts a new file, or continues one of keep bytes (cut back to them) when keep is
    // not 0. cut is set to the bytes removed.
    bool Open(const std::string& path, uint64_t keep, uint64_t& cut) {
        cut = 0;
        if (path.empty())
            return true;
        if (keep == 0) {
            file_ = fopen(path.c_str(), "wb");
            return file_ != nullptr;
        }
        file_ = fopen(path.c_str(), "r+b");
        if (!file_)
            return false;
        fseeko(file_, 0, SEEK_END);
        const off_t size = ftello(file_);
        if (size < static_cast<off_t>(keep)) {
            fclose(file_);
            file_ = nullptr;
            errno = ERANGE;  // shorter than what was acknowledged: not ours to continue
            return false;
        }
        cut = static_cast<uint64_t>(size) - keep;
        if (cut && ftruncate(fileno(file_), static_cast<off_t>(keep)) != 0)
            return false;
        unsigned char header[24];
        fseeko(file_, 0, SEEK_SET);
        if (keep >= sizeof header && fread(header, sizeof header, 1, file_) == 1) {
            memcpy(&linkType_, header + 20, 4);
            headerDone_ = true;
        }
        fseeko(file_, static_cast<off_t>(keep), SEEK_SET);
        return true;
    }
    // False when the frame's link type differs from the file's.
    bool Write(const PacketFrameView& f) {
        if (!file_)
            return true;
        if (!headerDone_)
            WriteHeader(f.linkType);
        if (f.linkType != linkType_)
            return false;
        const uint32_t rec[4] = {static_cast<uint32_t>(f.pktTime), static_cast<uint32_t>(f.pktUsec),
                                 static_cast<uint32_t>(f.size), static_cast<uint32_t>(f.size)};
        fwrite(rec, sizeof rec, 1, file_);
        fwrite(f.data, 1, f.size, file_);
        return true;
    }
    // Pushes what was written to the kernel (and to the disk with sync); false on an
    // error, so that nothing is acknowledged that may not be in the file.
    bool Flush(bool sync) {
        if (!file_)
            return true;
        if (fflush(file_) != 0 || ferror(file_))
            return false;
        return !sync || fdatasync(fileno(file_)) == 0;
    }
    uint64_t Size() const { return file_ ? static_cast<uint64_t>(ftello(file_)) : 0; }
    void Close() {
        if (!file_)
            return;
        if (!headerDone_)
            WriteHeader(1);
        fclose(file_);
        file_ = nullptr;
    }

  private:
    void WriteHeader(uint32_t linkType) {
        const uint32_t magic = 0xa1b2c3d4, zone = 0, sigfigs = 0, snaplen = 262144;
        const uint16_t major = 2, minor = 4;
        fwrite(&magic, 4, 1, file_);
        fwrite(&major, 2, 1, file_);
        fwrite(&minor, 2, 1, file_);
        fwrite(&zone, 4, 1, file_);
        fwrite(&sigfigs, 4, 1, file_);
        fwrite(&snaplen, 4, 1, file_);
        fwrite(&linkType, 4, 1, file_);
        linkType_ = linkType;
        headerDone_ = true;
    }

    FILE* file_ = nullptr;
    bool headerDone_ = false;
    uint32_t linkType_ = 0;
};

std::string Hex(const std::string& s) {
    return halden_orvane::Digest::Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string Unhex(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// Counters of what was stored; with a state file, they are those of every run sharing it.
struct Counts {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t dup = 0;
};

struct Totals {
    std::mutex mtx;
    PcapWriter pcap;
    Counts run;    // this run
    Counts total;  // every run of the state file
    uint64_t skipped = 0;
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> connections{0};
    uint64_t limit = 0;
    bool full = false;
    bool fsync = false;
    int maxVersion = 2;
    std::string stateFile;
    // The last sequence number held for each agent (by SSID).
    std::map<std::string, uint64_t> held;
    bool dirty = false;

    // Reads the state file; false when it is there but unreadable. pcapBytes is 0 when
    // there is none.
    bool Load(uint64_t& pcapBytes) {
        pcapBytes = 0;
        std::ifstream in(stateFile);
        if (!in)
            return errno == ENOENT;
        std::string word;
        in >> word;
        if (word != "orv-engine-sink-state")
            return false;
        while (in >> word) {
            if (word == "pcap")
                in >> pcapBytes;
            else if (word == "frames")
                in >> total.frames;
            else if (word == "bytes")
                in >> total.bytes;
            else if (word == "dup")
                in >> total.dup;
            else if (word == "agent") {
                uint64_t seq = 0;
                std::string ssid;
                in >> seq >> ssid;
                held[ssid == "-" ? std::string() : Unhex(ssid)] = seq;
            } else {
                return false;
            }
        }
        return true;
    }

    // Makes what was taken since the last call durable: the frames in the output, then
    // the state naming them. Called with mtx held; false when either failed.
    bool Commit() {
        if (!dirty)
            return true;
        if (!pcap.Flush(fsync))
            return false;
        if (!stateFile.empty()) {
            std::ostringstream text;
            text << "orv-engine-sink-state\npcap " << pcap.Size() << "\nframes " << total.frames
                 << "\nbytes " << total.bytes << "\ndup " << total.dup << "\n";
            for (const auto& [ssid, seq] : held)
                text << "agent " << seq << " " << (ssid.empty() ? "-" : Hex(ssid)) << "\n";
            halden_orvane::ReplaceOptions options;
            options.sync = fsync;
            if (!halden_orvane::AtomicReplace(stateFile, text.str(), options))
                return false;
        }
        dirty = false;
        return true;
    }
};

class Connection {
  public:
    Connection(int fd, Totals& totals) : fd_(fd), totals_(totals) {}
    ~Connection() {
        if (ssl_)
            SSL_free(ssl_);
        close(fd_);
    }
    // The TLS handshake (when tls is set), then messages until the connection ends.
    void Serve(SSL_CTX* tls);
    void Shutdown() { shutdown(fd_, SHUT_RDWR); }

  private:
    long Read(unsigned char* p, size_t n) {
        if (!ssl_)
            return recv(fd_, p, n, 0);
        const int r = SSL_read(ssl_, p, static_cast<int>(n));
        return r > 0 ? r : -1;
    }
    bool WriteAll(const unsigned char* p, size_t n) {
        if (!ssl_)
            return halden_orvane::SendFully(fd_, p, n);
        while (n > 0) {
            const int w = SSL_write(ssl_, p, static_cast<int>(n));
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool SendAck(uint64_t value) {
        unsigned char msg[kHeader + 8] = {0, 0, 0, 8, kAck, 0, 0, 0};
        for (int i = 0; i < 8; ++i)
            msg[kHeader + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
        return WriteAll(msg, sizeof msg);
    }
    // Makes what was taken durable, then acknowledges it: version 1 with the messages
    // taken on this connection, version 2 with the last sequence number held.
    bool Acknowledge(bool always = false) {
        FlushPending();
        uint64_t value = taken_;
        {
            std::lock_guard<std::mutex> lk(totals_.mtx);
            if (!totals_.Commit()) {
                fprintf(stderr, "orv-engine-sink: cannot write the output: %s\n", strerror(errno));
                return false;  // acknowledging now could lose what the agent then drops
            }
            if (version_ == 2)
                value = *held_;
        }
        if (value == acked_ && !always)
            return true;
        acked_ = value;
        return SendAck(value);
    }
    bool Hello(const unsigned char* p, uint32_t len);
    // One complete message; false ends the connection.
    bool Handle(unsigned char type, const unsigned char* p, uint32_t len);
    // Takes a message with sequence number seq (version 2) or any (version 1); it is
    // stored with the others of its read, under one lock, by FlushPending.
    void Store(const unsigned char* p, uint32_t len, uint64_t seq);
    // Stores the messages taken since the last call, in order.
    void FlushPending();

    struct Pending {
        PacketFrameView frame;
        uint64_t seq;
        bool parsed;
    };

    int fd_;
    SSL* ssl_ = nullptr;
    Totals& totals_;
    bool hello_ = false;
    int version_ = 0;
    std::string ssid_;
    uint64_t nextSeq_ = 0;      // version 2: sequence number of the next message
    uint64_t* held_ = nullptr;  // version 2: this SSID's entry in totals_.held (never erased)
    uint64_t taken_ = 0;        // messages after the hello
    uint64_t acked_ = 0;        // the value last acknowledged
    bool forceAck_ = false;     // the first acknowledgement of version 2 is due
    PacketFrameReader reader_;
    // Messages taken but not stored yet; their bytes are in the read buffer (or in
    // reader_ for the last one), which stays as it is until they are stored.
    std::vector<Pending> pending_;
};

uint64_t GetU64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

bool Connection::Hello(const unsigned char* p, uint32_t len) {
    if (len < 8 || memcmp(p, "ORVN", 4) != 0 || p[4] != 0 || (p[5] != 1 && p[5] != 2))
        return false;
    version_ = p[5];
    if (version_ > totals_.maxVersion)
        return false;
    const uint32_t ssidLen = (p[6] << 8) | p[7];
    if (len != 8 + ssidLen + (version_ == 2 ? 8u : 0u))
        return false;
    ssid_.assign(reinterpret_cast<const char*>(p + 8), ssidLen);
    hello_ = true;
    if (version_ == 2) {
        const uint64_t first = GetU64(p + 8 + ssidLen);
        if (first == 0)
            return false;
        nextSeq_ = first;
        std::lock_guard<std::mutex> lk(totals_.mtx);
        uint64_t& held = totals_.held[ssid_];
        held_ = &held;
        // The first acknowledgement names what is held; what the agent says is before
        // its first message was taken elsewhere (or by a run that kept no state).
        acked_ = held;
        forceAck_ = true;
        if (held < first - 1) {
            held = first - 1;
            totals_.dirty = true;
        }
    }
    fprintf(stderr, "orv-engine-sink: agent %s connected (version %d)\n", ssid_.c_str(), version_);
    return true;
}

bool Connection::Handle(unsigned char type, const unsigned char* p, uint32_t len) {
    if (!hello_) {
        if (type != kHello || !Hello(p, len)) {
            totals_.bad++;
            return false;
        }
        // Version 2: the first acknowledgement, before any message of this connection
        // is taken, names what was held when the agent connected.
        if (forceAck_) {
            forceAck_ = false;
            return SendAck(acked_);
        }
        return true;
    }
    if (type == kBye) {
        Acknowledge(true);
        return false;
    }
    if (type == kSeq && version_ == 2 && len == 8) {
        nextSeq_ = GetU64(p);
        return true;
    }
    if (type < kFirstMessageType) {
        totals_.bad++;  // no message, and not a protocol frame this engine knows
        return true;
    }
    ++taken_;
    Store(p, len, version_ == 2 ? nextSeq_++ : 0);
    return true;
}

void Connection::Store(const unsigned char* p, uint32_t len, uint64_t seq) {
    Pending& m = pending_.emplace_back();
    m.seq = seq;
    m.parsed = reader_.Read(p, len, m.frame);
    // A frame the reader holds is overwritten by its next Read.
    if (m.frame.copied)
        FlushPending();
}

void Connection::FlushPending() {
    if (pending_.empty())
        return;
    // Parsed outside the lock, which is then taken once per read: the duplicate check
    // and the write share it.
    std::lock_guard<std::mutex> lk(totals_.mtx);
    for (const Pending& m : pending_) {
        if (version_ == 2) {
            totals_.dirty = true;
            if (m.seq <= *held_) {
                ++totals_.run.dup;
                ++totals_.total.dup;
                continue;
            }
            *held_ = m.seq;
        }
        if (!m.parsed) {
            totals_.bad++;
            continue;
        }
        if (totals_.full)
            continue;
        if (!totals_.pcap.Write(m.frame)) {
            ++totals_.skipped;
            continue;
        }
        totals_.dirty = true;
        for (Counts* c : {&totals_.run, &totals_.total}) {
            ++c->frames;
            c->bytes += m.frame.size;
        }
        if (totals_.limit && totals_.run.frames >= totals_.limit) {
            totals_.full = true;
            OnSignal(0);
        }
    }
    pending_.clear();
}

void Connection::Serve(SSL_CTX* tls) {
    if (tls) {
        ssl_ = SSL_new(tls);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
            totals_.bad++;
            return;
        }
    }
    std::vector<unsigned char> buf;
    size_t have = 0;
    for (;;) {
        if (buf.size() - have < 256 * 1024)
            buf.resize(have + 256 * 1024);
        const long n = Read(buf.data() + have, buf.size() - have);
        if (n <= 0)
            return;
        have += static_cast<size_t>(n);
        size_t at = 0;
        while (have - at >= kHeader) {
            const unsigned char* h = &buf[at];
            const uint32_t len = (uint32_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
            if (len > kMaxPayload) {
                FlushPending();
                totals_.bad++;  // the framing is lost: nothing after it can be trusted
                return;
            }
            if (have - at < kHeader + len) {
                FlushPending();  // before the buffer moves
                if (buf.size() < at + kHeader + len)
                    buf.resize(at + kHeader + len);
                break;
            }
            if (!Handle(h[4], h + kHeader, len)) {
                FlushPending();
                return;
            }
            at += kHeader + len;
        }
        FlushPending();
        memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
        if (hello_ && !Acknowledge())
            return;
    }
}

SSL_CTX* MakeTlsContext(const Options& opt) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, opt.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (opt.tlsKey.empty() ? opt.tlsCert : opt.tlsKey).c_str(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx, opt.tlsCa.c_str(), nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
}

bool ParseArgs(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fsync") {
            opt.fsync = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        if (a == "--listen")
            opt.listen = v;
        else if (a == "--pcap-out")
            opt.pcapOut = v;
        else if (a == "--count")
            opt.count = strtoull(v, nullptr, 10);
        else if (a == "--ready-file")
            opt.readyFile = v;
        else if (a == "--tls-cert")
            opt.tlsCert = v;
        else if (a == "--tls-key")
            opt.tlsKey = v;
        else if (a == "--tls-ca")
            opt.tlsCa = v;
        else if (a == "--state")
            opt.stateFile = v;
        else if (a == "--hello-version" && (std::string(v) == "1" || std::string(v) == "2"))
            opt.maxVersion = atoi(v);
        else
            return false;
    }
    return !opt.listen.empty() && opt.tlsCert.empty() == opt.tlsCa.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseArgs(argc, argv, opt)) {
        Usage();
        return 2;
    }
    halden_orvane::IpEndPoint ep;
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (!ep.Assign(opt.listen.c_str(), 0) || (sl = ep.ToSockaddr(ss)) == 0) {
        fprintf(stderr, "orv-engine-sink: bad --listen address %s\n", opt.listen.c_str());
        return 2;
    }
    SSL_CTX* tls = nullptr;
    if (!opt.tlsCert.empty() && !(tls = MakeTlsContext(opt))) {
        fprintf(stderr, "orv-engine-sink: cannot load the TLS certificate, key or CA\n");
        return 2;
    }
    Totals totals;
    totals.limit = opt.count;
    totals.fsync = opt.fsync;
    totals.maxVersion = opt.maxVersion;
    totals.stateFile = opt.stateFile;
    uint64_t keep = 0, cut = 0;
    if (!opt.stateFile.empty() && !totals.Load(keep)) {
        fprintf(stderr, "orv-engine-sink: cannot read the state file %s\n", opt.stateFile.c_str());
        return 2;
    }
    if (!totals.pcap.Open(opt.pcapOut, keep, cut)) {
        fprintf(stderr, "orv-engine-sink: cannot write %s: %s\n", opt.pcapOut.c_str(),
                strerror(errno));
        return 2;
    }
    if (cut)
        fprintf(stderr,
                "orv-engine-sink: %s: cut %" PRIu64
                " byte(s) written after the last acknowledgement\n",
                opt.pcapOut.c_str(), cut);
    const int lfd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || listen(lfd, 64) != 0) {
        fprintf(stderr, "orv-engine-sink: cannot listen on %s: %s\n", opt.listen.c_str(),
                strerror(errno));
        return 1;
    }
    sl = sizeof ss;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &sl);
    const std::string bound =
        halden_orvane::IpEndPoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).ToString();
    if (pipe2(g_wakePipe, O_CLOEXEC) != 0)
        return 1;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    if (!opt.readyFile.empty()) {
        halden_orvane::ReplaceOptions options;
        options.mode = 0666;
        options.sync = false;
        halden_orvane::AtomicReplace(opt.readyFile, bound + "\n", options);
    }
    fprintf(stderr, "orv-engine-sink: listening on %s%s\n", bound.c_str(), tls ? " (tls)" : "");

    std::mutex connMtx;
    std::vector<std::shared_ptr<Connection>> conns;
    std::vector<std::thread> threads;
    for (;;) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents)
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        totals.connections++;
        auto conn = std::make_shared<Connection>(fd, totals);
        {
            std::lock_guard<std::mutex> lk(connMtx);
            conns.push_back(conn);
        }
        threads.emplace_back([conn, tls] {
            conn->Serve(tls);
            conn->Shutdown();
        });
    }
    close(lfd);
    {
        std::lock_guard<std::mutex> lk(connMtx);
        for (auto& c : conns)
            c->Shutdown();
    }
    for (auto& t : threads)
        t.join();
    conns.clear();
    {
        std::lock_guard<std::mutex> lk(totals.mtx);
        totals.Commit();
    }
    totals.pcap.Close();
    printf("{\"frames\":%" PRIu64 ",\"bytes\":%" PRIu64 ",\"connections\":%" PRIu64
           ",\"bad\":%" PRIu64 ",\"skipped\":%" PRIu64 ",\"dup\":%" PRIu64
           ",\"total_frames\":%" PRIu64 ",\"total_dup\":%" PRIu64 "}\n",
           totals.run.frames, totals.run.bytes, totals.connections.load(), totals.bad.load(),
           totals.skipped, totals.run.dup, totals.total.frames, totals.total.dup);
    fflush(stdout);
    if (tls)
        SSL_CTX_free(tls);
    return 0;
}
