// Writes a pcap file of database-like frames: many client connections from 10.77.0.1 to
// 10.77.0.2:5432, each frame carrying a query-sized TCP payload.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: orv-bench-mkflow FILE FRAMES [PAYLOAD]\n");
        return 2;
    }
    const long frames = atol(argv[2]);
    const int payload = argc > 3 ? atoi(argv[3]) : 200;
    FILE* f = fopen(argv[1], "wb");
    if (!f)
        return 1;
    const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(gh, sizeof gh, 1, f);
    unsigned char fr[14 + 20 + 20 + 1500] = {};
    memset(fr, 0xff, 6);  // broadcast: the receiving veth takes it without promiscuity
    const unsigned char src[6] = {0x02, 0, 0, 0x77, 0, 1};
    memcpy(fr + 6, src, 6);
    fr[12] = 0x08;
    const int len = 14 + 20 + 20 + payload;
    for (long i = 0; i < frames; ++i) {
        unsigned char* ip = fr + 14;
        ip[0] = 0x45;
        const uint16_t tot = htons(static_cast<uint16_t>(20 + 20 + payload));
        memcpy(ip + 2, &tot, 2);
        ip[8] = 64;
        ip[9] = 6;
        inet_pton(AF_INET, "10.77.0.1", ip + 12);
        inet_pton(AF_INET, "10.77.0.2", ip + 16);
        unsigned char* tcp = ip + 20;
        const uint16_t sport = htons(static_cast<uint16_t>(40000 + i % 1000)), dport = htons(5432);
        memcpy(tcp, &sport, 2);
        memcpy(tcp + 2, &dport, 2);
        const uint32_t seq = htonl(static_cast<uint32_t>(i));
        memcpy(tcp + 4, &seq, 4);
        tcp[12] = 0x50;
        tcp[13] = 0x18;
        snprintf(reinterpret_cast<char*>(tcp + 20), static_cast<size_t>(payload),
                 "SELECT * FROM orders WHERE id = %ld;", i);
        const uint32_t rh[4] = {static_cast<uint32_t>(i / 1000000),
                                static_cast<uint32_t>(i % 1000000), static_cast<uint32_t>(len),
                                static_cast<uint32_t>(len)};
        fwrite(rh, sizeof rh, 1, f);
        fwrite(fr, static_cast<size_t>(len), 1, f);
    }
    return fclose(f) == 0 ? 0 : 1;
}
