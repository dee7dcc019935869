// The node-wire stream as orv-engine-sink reads it from an agent: the input is the byte
// stream of one connection (hello, framed messages, truncated or oversized lengths),
// served by the sink's own connection code over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "FuzzSupport.h"

// The sink is one source file; its connection handling is taken as it is, with its entry
// point renamed so that libFuzzer's stays the program's.
#define main orv_engine_sink_main
#include "tools/orv-engine-sink/main.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        orvfuzz::Fail("socketpair", "");
    // The agent's side writes the stream and then reads (and discards) the acks, so the
    // sink never blocks on a full socket.
    std::thread agent([&] {
        size_t off = 0;
        while (off < size) {
            const ssize_t w = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
        shutdown(sv[0], SHUT_WR);
        char buf[4096];
        while (recv(sv[0], buf, sizeof buf, 0) > 0) {
        }
    });
    {
        Totals totals;
        Connection conn(sv[1], totals);  // owns sv[1]
        conn.Serve(nullptr);
        conn.Shutdown();
        if (totals.run.frames > size / 8)
            orvfuzz::Fail("more frames than the stream could carry",
                          std::to_string(totals.run.frames));
    }
    agent.join();
    close(sv[0]);
    return 0;
}
