// orv-replay-gen FILE FRAMES: a synthetic database-like capture: Ethernet/IPv4/TCP
// sessions of clients 10.0.0.1-50 with server 10.0.0.5 on ports 1521, 3306, 5432 and 1433 in
// turn (50 frames each), mostly small frames, one in 16 full-size: about 400 bytes a frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE FRAMES\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "wb");
    if (!f)
        return 1;
    const long frames = atol(argv[2]);
    const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(hdr, sizeof hdr, 1, f);
    const uint16_t ports[] = {1521, 3306, 5432, 1433};
    std::vector<unsigned char> frame(1514);
    uint32_t rng = 12345, sec = 1700000000, usec = 0;
    for (long i = 0; i < frames; ++i) {
        rng = rng * 1103515245 + 12345;
        const size_t payload = (i % 16 == 15) ? 1460 : 20 + (rng >> 16) % 480;
        const size_t len = 54 + payload;
        unsigned char* b = frame.data();
        memset(b, 0, 54);
        b[0] = 2, b[5] = 1, b[6] = 2, b[11] = 2, b[12] = 0x08;
        unsigned char* ip = b + 14;
        ip[0] = 0x45, ip[2] = static_cast<unsigned char>((len - 14) >> 8);
        ip[3] = static_cast<unsigned char>(len - 14), ip[8] = 64, ip[9] = 6;
        ip[12] = 10, ip[15] = static_cast<unsigned char>(1 + i % 50), ip[16] = 10, ip[19] = 5;
        const uint16_t client = static_cast<uint16_t>(40000 + i % 50);
        const uint16_t server = ports[(i / 50) % 4];
        const bool request = (rng >> 8) & 1;
        const uint16_t sp = request ? client : server, dp = request ? server : client;
        unsigned char* tcp = ip + 20;
        tcp[0] = static_cast<unsigned char>(sp >> 8), tcp[1] = static_cast<unsigned char>(sp);
        tcp[2] = static_cast<unsigned char>(dp >> 8), tcp[3] = static_cast<unsigned char>(dp);
        tcp[12] = 0x50, tcp[13] = 0x18;
        for (size_t k = 0; k < payload; ++k)
            tcp[20 + k] = static_cast<unsigned char>('A' + (k + i) % 26);
        usec += 7;
        if (usec >= 1000000)
            usec -= 1000000, ++sec;
        const uint32_t rec[4] = {sec, usec, static_cast<uint32_t>(len), static_cast<uint32_t>(len)};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(b, 1, len, f);
    }
    return fclose(f) == 0 ? 0 : 1;
}
