// model_bench [MiB] [dir]: appends MiB of data to a result set in 4 KiB chunks, reads it
// back by block, byte and line, saves it under dir, and serializes EventDbAction
// messages; prints one line per step with MB/s (or messages/s) and the peak pages used.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine_event.pb.h"
#include "resultset.h"

using namespace halden_orvane;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void Report(const char* step, size_t bytes, double secs) {
    printf("%-14s %10.1f MB/s  (%zu bytes in %.3f s)\n", step, bytes / secs / 1e6, bytes, secs);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    const size_t total = mib << 20;

    // CSV-like rows, one in ten with a quoted line end.
    std::string chunk;
    std::mt19937 rng(1);
    while (chunk.size() < 4096) {
        chunk += std::to_string(rng()) + ",\"name " + std::to_string(rng() % 1000) +
                 (rng() % 10 == 0 ? "\nmore\"" : "\"") + ",42\n";
    }
    chunk.resize(4096);

    ResultSetCache cache;
    cache.Init(total + (total / 496 + 1) * 16 + 4096);
    ResultSet rs(cache);
    auto t = Clock::now();
    for (size_t done = 0; done < total; done += chunk.size())
        rs.Append(chunk.data(), chunk.size());
    Report("append", total, Seconds(t));
    printf("%-14s %10zu pages (%zu bytes of cache)\n", "pages used", cache.UsedPages(),
           cache.Used());

    t = Clock::now();
    RESULTSET_READ_STATE st;
    BYTE_BLOCK b;
    size_t sum = 0;
    while (rs.Read(b, st))
        sum += b.len;
    Report("read block", sum, Seconds(t));

    t = Clock::now();
    RESULTSET_READ_STATE bst;
    char ch;
    size_t bytes = 0;
    unsigned acc = 0;
    while (rs.ReadByte(ch, bst)) {
        acc += static_cast<unsigned char>(ch);
        ++bytes;
    }
    Report("read byte", bytes, Seconds(t));

    t = Clock::now();
    RESULTSET_READ_STATE lst;
    char line[4096];
    size_t lines = 0, lineBytes = 0;
    int n;
    while ((n = rs.ReadLine(line, sizeof line, lst)) >= 0) {
        ++lines;
        lineBytes += static_cast<size_t>(n) + 1;
    }
    Report("read line", lineBytes, Seconds(t));

    const std::string path = dir + "/model_bench.rs";
    t = Clock::now();
    bool ok = rs.Save(path.c_str());
    Report(ok ? "save" : "save FAILED", total, Seconds(t));
    unlink(path.c_str());

    t = Clock::now();
    const char* hash = rs.GetHash();
    printf("%-14s %s (lines %zu, checksum %u)\n", "md5", hash, lines, acc);

    EventDbAction a;
    a.set_sqlid(1);
    a.set_useruid("1-0-10.0.0.1");
    a.set_sql(std::string(200, 's'));
    a.set_clientip("10.0.0.9");
    a.set_starttime(1700000000);
    a.set_successful(true);
    std::string out;
    const int kMsgs = 1000000;
    t = Clock::now();
    size_t wire = 0;
    for (int i = 0; i < kMsgs; ++i) {
        a.set_dbsid(static_cast<uint64_t>(i));
        a.SerializeToString(&out);
        wire += out.size();
    }
    double secs = Seconds(t);
    printf("%-14s %10.0f msgs/s (%zu bytes each)\n", "EventDbAction", kMsgs / secs, wire / kMsgs);
    return ok ? 0 : 1;
}
