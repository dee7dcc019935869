#include "utilif/NodeClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "utilif/IpEndPoint.h"
#include "utilif/Logger.h"

namespace halden_orvane {

namespace {
constexpr size_t kFrameHeader = 8;
constexpr uint64_t kMaxPayload = 16u << 20;
constexpr size_t kBatchBytes = 256u << 10;  // start writing once this much is pending
constexpr size_t kBufferBytes = 4u << 20;   // wait for room beyond this
constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 30000;
constexpr unsigned char kHello = 1, kAck = 2, kBye = 3;
constexpr uint16_t kVersion = 1;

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

// Socket I/O of the TLS session with MSG_NOSIGNAL: a vanished engine must not raise
// SIGPIPE in whatever process hosts the client.
int BioWrite(BIO* b, const char* buf, int len) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int BioRead(BIO* b, char* buf, int len) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    const ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(b);
    return static_cast<int>(n);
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
    return s;
}

unsigned char* NodeClient::Grow(size_t n) {
    if (outStart_ > 0 && outStart_ >= outEnd_ / 2) {
        std::memmove(out_.data(), out_.data() + outStart_, Pending());
        outEnd_ -= outStart_;
        outStart_ = 0;
    }
    if (out_.size() - outEnd_ < n)
        out_.resize(std::max(outEnd_ + n, out_.size() * 2));
    unsigned char* p = out_.data() + outEnd_;
    outEnd_ += n;
    return p;
}

void NodeClient::Append(unsigned char type, const void* data, uint32_t size) {
    unsigned char* p = Grow(kFrameHeader + size);
    PutU32(p, size);
    p[4] = type;
    p[5] = p[6] = p[7] = 0;
    if (size)
        std::memcpy(p + kFrameHeader, data, size);
}

int NodeClient::Send(unsigned char type, const void* data, uint64_t size) {
    if (size && !data) {
        queued_.fetch_add(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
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
    auto drop = [this] {
        queued_.fetch_add(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    };
    if (size > kMaxPayload || type < 128 || (fd_ < 0 && !Connect()))
        return drop();
    const size_t need = kFrameHeader + size;
    const size_t keep = need >= kBufferBytes ? 0 : kBufferBytes - need;
    // Either the connection went (its messages are counted) or the engine took too
    // little within the time-out: this message is the one given up.
    if (Pending() > keep && (!WriteOut(keep, sendTimeoutMs_) || Pending() > keep))
        return drop();
    unsigned char* p = Grow(need);
    reserved_ = static_cast<size_t>(p - out_.data());
    PutU32(p, static_cast<uint32_t>(size));
    p[4] = type;
    p[5] = p[6] = p[7] = 0;
    return p + kFrameHeader;
}

void NodeClient::Commit() {
    queued_.fetch_add(1, std::memory_order_relaxed);
    ends_.push_back(outPos_ + Pending());
    if (Pending() >= kBatchBytes)
        WriteOut(0, 0);
}

void NodeClient::Cancel() {
    outEnd_ = reserved_;
}

int NodeClient::Flush() {
    if (fd_ < 0)
        return 0;
    if (!WriteOut(0, sendTimeoutMs_))
        return -1;
    if (fd_ >= 0 && !ReadAcks(0))
        Disconnect(true);
    return Pending() == 0 ? 0 : -1;
}

void NodeClient::Close() {
    if (fd_ < 0)
        return;
    Append(kBye, nullptr, 0);
    const int64_t deadline = NowMs() + sendTimeoutMs_;
    if (WriteOut(0, sendTimeoutMs_)) {
        // The engine answers the goodbye with its final acknowledgement.
        while (fd_ >= 0 && ackedMsgs_ < writtenMsgs_) {
            const int64_t left = deadline - NowMs();
            if (left <= 0 || !ReadAcks(static_cast<int>(left)))
                break;
        }
    }
    if (fd_ >= 0)
        Disconnect(false);
}

bool NodeClient::Connect() {
    const int64_t now = NowMs();
    if (now < nextAttemptMs_)
        return false;
    auto fail = [&](const char* what, const std::string& why) {
        ORV_CORE_LOG(LOG_WARN, "engine %s:%d: %s failed: %s, retry in %d s", host_.c_str(),
                     dataPort_, what, why.c_str(), backoffMs_ / 1000);
        nextAttemptMs_ = NowMs() + backoffMs_;
        backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
        return false;
    };
    IpEndPoint ep;
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (dataPort_ <= 0 || !ep.Assign(host_.c_str(), static_cast<uint16_t>(dataPort_)) ||
        (sl = ep.ToSockaddr(ss)) == 0)
        return fail("address", "not a numeric address and port");
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 && errno != EINPROGRESS) {
        const int e = errno;
        ::close(fd);
        return fail("connect", strerror(e));
    }
    pollfd pfd{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    if (::poll(&pfd, 1, sendTimeoutMs_) <= 0) {
        err = ETIMEDOUT;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::close(fd);
        return fail("connect", strerror(err));
    }
    if (chan_ == 2 && !TlsHandshake(fd)) {
        ::close(fd);
        return fail("TLS handshake", SslErrors());
    }
    fd_ = fd;
    backoffMs_ = kFirstBackoffMs;
    connects_.fetch_add(1, std::memory_order_relaxed);
    ORV_CORE_LOG(LOG_INFO, "connected to engine %s:%d (%s)", host_.c_str(), dataPort_,
                 chan_ == 2 ? "tls" : "tcp");
    // The hello opens the stream; it is no message of the caller's.
    unsigned char hello[8 + 1024];
    memcpy(hello, "ORVN", 4);
    hello[4] = static_cast<unsigned char>(kVersion >> 8);
    hello[5] = static_cast<unsigned char>(kVersion);
    hello[6] = static_cast<unsigned char>(ssid_.size() >> 8);
    hello[7] = static_cast<unsigned char>(ssid_.size());
    memcpy(hello + 8, ssid_.data(), ssid_.size());
    outStart_ = outEnd_ = 0;
    outPos_ = 0;
    Append(kHello, hello, static_cast<uint32_t>(8 + ssid_.size()));
    return true;
}

bool NodeClient::TlsHandshake(int fd) {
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
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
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
        pollfd pfd{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
}

void NodeClient::Disconnect(bool lost) {
    // Written but unacknowledged, and still pending: the engine may not have them.
    const uint64_t lostMsgs = (writtenMsgs_ - std::min(ackedMsgs_, writtenMsgs_)) + ends_.size();
    dropped_.fetch_add(lostMsgs, std::memory_order_relaxed);
    if (lost)
        ORV_CORE_LOG(LOG_WARN, "connection to engine %s:%d lost, %llu message(s) dropped",
                     host_.c_str(), dataPort_, static_cast<unsigned long long>(lostMsgs));
    if (ssl_) {
        if (!lost)
            SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
    outStart_ = outEnd_ = 0;
    outPos_ = 0;
    ends_.clear();
    in_.clear();
    writtenMsgs_ = ackedMsgs_ = 0;
    if (lost) {
        nextAttemptMs_ = NowMs() + backoffMs_;
        backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
    }
}

long NodeClient::IoWrite(const unsigned char* p, size_t n, bool& wantRead) {
    wantRead = false;
    if (!ssl_) {
        const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0)
            return w;
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    const int w = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1u << 30)));
    if (w > 0)
        return w;
    const int e = SSL_get_error(ssl_, w);
    wantRead = e == SSL_ERROR_WANT_READ;
    return (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) ? 0 : -1;
}

long NodeClient::IoRead(unsigned char* p, size_t n, bool& wantWrite) {
    wantWrite = false;
    if (!ssl_) {
        const ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
        if (r > 0)
            return r;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        return -1;
    }
    const int r = SSL_read(ssl_, p, static_cast<int>(n));
    if (r > 0)
        return r;
    const int e = SSL_get_error(ssl_, r);
    wantWrite = e == SSL_ERROR_WANT_WRITE;
    return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? 0 : -1;
}

bool NodeClient::WriteOut(size_t keep, int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (fd_ >= 0 && Pending() > keep) {
        bool wantRead = false;
        const long n = IoWrite(out_.data() + outStart_, Pending(), wantRead);
        if (n < 0) {
            Disconnect(true);
            return false;
        }
        if (n > 0) {
            outStart_ += static_cast<size_t>(n);
            outPos_ += static_cast<uint64_t>(n);
            while (!ends_.empty() && ends_.front() <= outPos_) {
                ends_.pop_front();
                ++writtenMsgs_;
            }
            if (outStart_ == outEnd_)
                outStart_ = outEnd_ = 0;
            continue;
        }
        // Blocked: read what the engine says meanwhile, so that neither side's
        // acknowledgements can fill the other's buffers.
        if (!ReadAcks(0)) {
            Disconnect(true);
            return false;
        }
        const int64_t left = deadline - NowMs();
        if (left <= 0)
            return true;
        pollfd pfd{fd_, static_cast<short>(POLLIN | (wantRead ? 0 : POLLOUT)), 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            Disconnect(true);
            return false;
        }
    }
    return fd_ >= 0;
}

bool NodeClient::ReadAcks(int timeoutMs) {
    if (fd_ < 0)
        return false;
    const int64_t deadline = NowMs() + timeoutMs;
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
                    const uint64_t acked = GetU64(&in_[at + kFrameHeader]);
                    if (acked > ackedMsgs_ && acked <= writtenMsgs_) {
                        delivered_.fetch_add(acked - ackedMsgs_, std::memory_order_relaxed);
                        ackedMsgs_ = acked;
                    }
                }
                at += kFrameHeader + len;
            }
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        const int64_t left = deadline - NowMs();
        if (left <= 0)
            return true;
        pollfd pfd{fd_, static_cast<short>(wantWrite ? POLLOUT : POLLIN), 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace halden_orvane
