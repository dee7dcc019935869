// orv-engine-sink: accepts agents' node-client connections, validates every message,
// writes the packet frames to a pcap file and prints a JSON summary on exit.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_event.pb.h"
#include "utilif/IpEndPoint.h"

namespace {

constexpr size_t kHeader = 8;
constexpr uint32_t kMaxPayload = 16u << 20;
constexpr unsigned char kHello = 1, kAck = 2, kBye = 3, kPacketFrame = 128;

struct Options {
    std::string listen;
    std::string pcapOut;
    std::string readyFile;
    std::string tlsCert;
    std::string tlsKey;  // empty: the key is in tlsCert
    std::string tlsCa;
    uint64_t count = 0;  // 0: until a signal
};

void Usage() {
    fprintf(
        stderr,
        "usage: orv-engine-sink --listen ADDR:PORT [--pcap-out FILE] [--count N]\n"
        "                       [--tls-cert PEM [--tls-key PEM] --tls-ca PEM] [--ready-file FILE]\n"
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
    bool Open(const std::string& path) {
        if (path.empty())
            return true;
        file_ = fopen(path.c_str(), "wb");
        return file_ != nullptr;
    }
    // False when the frame's link type differs from the file's.
    bool Write(const EventPacketFrameV1& f) {
        if (!file_)
            return true;
        if (!headerDone_)
            WriteHeader(f.linktype());
        if (f.linktype() != linkType_)
            return false;
        const uint32_t rec[4] = {
            static_cast<uint32_t>(f.pkttime()), static_cast<uint32_t>(f.pktusec()),
            static_cast<uint32_t>(f.pktdata().size()), static_cast<uint32_t>(f.pktdata().size())};
        fwrite(rec, sizeof rec, 1, file_);
        fwrite(f.pktdata().data(), 1, f.pktdata().size(), file_);
        return true;
    }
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

struct Totals {
    std::mutex mtx;
    PcapWriter pcap;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t skipped = 0;
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> connections{0};
    uint64_t limit = 0;
    bool full = false;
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
        while (n > 0) {
            const long w =
                ssl_ ? SSL_write(ssl_, p, static_cast<int>(n)) : send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool SendAck() {
        unsigned char msg[kHeader + 8] = {0, 0, 0, 8, kAck, 0, 0, 0};
        for (int i = 0; i < 8; ++i)
            msg[kHeader + i] = static_cast<unsigned char>(taken_ >> (56 - 8 * i));
        acked_ = taken_;
        return WriteAll(msg, sizeof msg);
    }
    // One complete message; false ends the connection.
    bool Handle(unsigned char type, const unsigned char* p, uint32_t len);

    int fd_;
    SSL* ssl_ = nullptr;
    Totals& totals_;
    bool hello_ = false;
    uint64_t taken_ = 0;  // messages after the hello
    uint64_t acked_ = 0;
    EventPacketFrameV1 frame_;
};

bool Connection::Handle(unsigned char type, const unsigned char* p, uint32_t len) {
    if (!hello_) {
        if (type != kHello || len < 8 || memcmp(p, "ORVN", 4) != 0 || p[4] != 0 || p[5] != 1 ||
            8u + ((p[6] << 8) | p[7]) != len) {
            totals_.bad++;
            return false;
        }
        hello_ = true;
        fprintf(stderr, "orv-engine-sink: agent %.*s connected\n", static_cast<int>(len - 8),
                p + 8);
        return true;
    }
    if (type == kBye) {
        SendAck();
        return false;
    }
    ++taken_;
    if (type != kPacketFrame || !frame_.ParseFromArray(p, static_cast<int>(len)) ||
        !frame_.IsInitialized()) {
        totals_.bad++;
        return true;
    }
    std::lock_guard<std::mutex> lk(totals_.mtx);
    if (totals_.full)
        return true;
    if (!totals_.pcap.Write(frame_)) {
        ++totals_.skipped;
        return true;
    }
    ++totals_.frames;
    totals_.bytes += frame_.pktdata().size();
    if (totals_.limit && totals_.frames >= totals_.limit) {
        totals_.full = true;
        OnSignal(0);
    }
    return true;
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
                totals_.bad++;  // the framing is lost: nothing after it can be trusted
                return;
            }
            if (have - at < kHeader + len) {
                if (buf.size() < at + kHeader + len)
                    buf.resize(at + kHeader + len);
                break;
            }
            if (!Handle(h[4], h + kHeader, len))
                return;
            at += kHeader + len;
        }
        memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
        if (taken_ != acked_ && !SendAck())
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
    if (!totals.pcap.Open(opt.pcapOut)) {
        fprintf(stderr, "orv-engine-sink: cannot write %s: %s\n", opt.pcapOut.c_str(),
                strerror(errno));
        return 2;
    }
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
        const std::string tmp = opt.readyFile + ".tmp";
        if (FILE* f = fopen(tmp.c_str(), "w")) {
            fprintf(f, "%s\n", bound.c_str());
            fclose(f);
            rename(tmp.c_str(), opt.readyFile.c_str());
        }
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
    totals.pcap.Close();
    printf("{\"frames\":%llu,\"bytes\":%llu,\"connections\":%llu,\"bad\":%llu,\"skipped\":%llu}\n",
           static_cast<unsigned long long>(totals.frames),
           static_cast<unsigned long long>(totals.bytes),
           static_cast<unsigned long long>(totals.connections.load()),
           static_cast<unsigned long long>(totals.bad.load()),
           static_cast<unsigned long long>(totals.skipped));
    fflush(stdout);
    if (tls)
        SSL_CTX_free(tls);
    return 0;
}
