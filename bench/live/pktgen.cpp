// orv-bench-pktgen IFACE RATE FRAMES [THREADS]: sends FRAMES 60-byte TCP frames
// (10.77.0.1 -> 10.77.0.2:5432) out of IFACE at RATE frames per second in all, through
// AF_PACKET sockets that bypass the queueing discipline, one thread per processor (or
// THREADS). Each thread paces its share against the monotonic clock and sends in batches
// of sendmmsg; a frame the kernel refuses is sent again, so every frame is offered.
// Prints one JSON line: frames sent, seconds, the rate achieved and the retries.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t kFrame = 60;
constexpr unsigned kBatch = 32;

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint16_t Checksum(const unsigned char* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An Ethernet/IPv4/TCP frame from client port sport to the database port, padded to 60.
void MakeFrame(unsigned char* f, uint16_t sport, uint32_t seq) {
    memset(f, 0, kFrame);
    const unsigned char dst[6] = {0x02, 0, 0, 0, 0, 0x02}, src[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(f, dst, 6);
    memcpy(f + 6, src, 6);
    f[12] = 0x08;
    unsigned char* ip = f + 14;
    ip[0] = 0x45;
    ip[3] = 40;  // IPv4 header and TCP header, no payload
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = 10, ip[13] = 77, ip[14] = 0, ip[15] = 1;
    ip[16] = 10, ip[17] = 77, ip[18] = 0, ip[19] = 2;
    const uint16_t sum = Checksum(ip, 20);
    ip[10] = static_cast<unsigned char>(sum >> 8), ip[11] = static_cast<unsigned char>(sum);
    unsigned char* tcp = ip + 20;
    tcp[0] = static_cast<unsigned char>(sport >> 8), tcp[1] = static_cast<unsigned char>(sport);
    tcp[2] = 5432 >> 8, tcp[3] = 5432 & 0xff;
    for (int i = 0; i < 4; ++i)
        tcp[4 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
    tcp[12] = 0x50, tcp[13] = 0x10;  // ACK
    tcp[14] = 0xff, tcp[15] = 0xff;
}

struct Result {
    uint64_t sent = 0;
    uint64_t retries = 0;
    bool failed = false;
};

void Sender(int ifindex, double rate, uint64_t frames, unsigned id, double start, Result& out) {
    const int fd = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: this socket receives nothing
    if (fd < 0) {
        perror("socket(AF_PACKET)");
        out.failed = true;
        return;
    }
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = ifindex;
    sll.sll_protocol = htons(ETH_P_IP);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        perror("bind");
        close(fd);
        out.failed = true;
        return;
    }
    std::vector<unsigned char> buf(kBatch * kFrame);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
        MakeFrame(&buf[i * kFrame], static_cast<uint16_t>(20000 + id * 64 + i), 0);
        iov[i] = {&buf[i * kFrame], kFrame};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    uint32_t seq = 1;
    while (out.sent < frames) {
        // Frames due by now at this thread's share of the rate.
        const double due = (Now() - start) * rate;
        if (due < static_cast<double>(out.sent) + 1) {
            const double wait = (static_cast<double>(out.sent) + 1 - due) / rate;
            if (wait > 200e-6) {
                timespec ts{0, static_cast<long>(wait * 0.5e9)};
                nanosleep(&ts, nullptr);
            }
            continue;
        }
        const uint64_t ahead = static_cast<uint64_t>(due) - out.sent;
        const unsigned n =
            static_cast<unsigned>(std::min<uint64_t>({ahead, kBatch, frames - out.sent}));
        for (unsigned i = 0; i < n; ++i) {  // distinct sequence numbers, as a real flow has
            unsigned char* tcp = &buf[i * kFrame] + 34;
            const uint32_t s = seq++;
            for (int k = 0; k < 4; ++k)
                tcp[4 + k] = static_cast<unsigned char>(s >> (24 - 8 * k));
        }
        const int r = sendmmsg(fd, msgs, n, 0);
        if (r < 0) {
            if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
                perror("sendmmsg");
                out.failed = true;
                break;
            }
            ++out.retries;
            seq -= n;
            continue;
        }
        out.sent += static_cast<unsigned>(r);
        seq -= n - static_cast<unsigned>(r);
        if (static_cast<unsigned>(r) < n)
            ++out.retries;
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s IFACE RATE FRAMES [THREADS]\n", argv[0]);
        return 2;
    }
    const int ifindex = static_cast<int>(if_nametoindex(argv[1]));
    const double rate = atof(argv[2]);
    const uint64_t frames = strtoull(argv[3], nullptr, 10);
    unsigned threads = argc == 5 ? static_cast<unsigned>(atoi(argv[4]))
                                 : std::max(1u, std::thread::hardware_concurrency());
    if (ifindex == 0 || rate <= 0 || threads == 0) {
        fprintf(stderr, "%s: bad interface, rate or thread count\n", argv[0]);
        return 2;
    }
    threads = static_cast<unsigned>(std::min<uint64_t>(threads, std::max<uint64_t>(frames, 1)));
    std::vector<Result> results(threads);
    std::vector<std::thread> pool;
    const double start = Now() + 0.01;
    for (unsigned t = 0; t < threads; ++t) {
        const uint64_t share = frames / threads + (t < frames % threads ? 1 : 0);
        pool.emplace_back(Sender, ifindex, rate / threads, share, t, start, std::ref(results[t]));
    }
    for (auto& th : pool)
        th.join();
    const double secs = Now() - start;
    uint64_t sent = 0, retries = 0;
    bool failed = false;
    for (const Result& r : results) {
        sent += r.sent;
        retries += r.retries;
        failed = failed || r.failed;
    }
    printf("{\"sent\":%llu,\"seconds\":%.3f,\"rate\":%.0f,\"retries\":%llu,\"threads\":%u}\n",
           static_cast<unsigned long long>(sent), secs, static_cast<double>(sent) / secs,
           static_cast<unsigned long long>(retries), threads);
    return failed ? 1 : 0;
}
