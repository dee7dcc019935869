// The control channel as the agent serves it: each turn of the input is what one client
// connection sends before it closes. A client that sent four bytes or more must be read
// as the little-endian code of its first four; a shorter one gives no command.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "common/AgentSig.h"

namespace {

const std::string& SocketPath() {
    static const std::string path = orvfuzz::ScratchDir() + "/control.sock";
    return path;
}

// Connects, sends the bytes and closes; the agent reads them afterwards from its queue.
bool Send(std::string_view bytes) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, SocketPath().c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    const ssize_t w = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    close(fd);
    return w == static_cast<ssize_t>(bytes.size());
}

// The agent's end, bound by its first Receive, which takes a status command sent as soon
// as the socket exists.
AgentSig& Channel() {
    static AgentSig* channel = [] {
        auto* c = new AgentSig(SocketPath());
        std::thread client([] {
            const unsigned char status[4] = {AgentSig::AGENT_SIG_STATUS, 0, 0, 0};
            while (!Send(std::string_view(reinterpret_cast<const char*>(status), 4)))
                usleep(1000);
        });
        const int code = c->Receive();
        client.join();
        if (code != AgentSig::AGENT_SIG_STATUS)
            orvfuzz::Fail("the channel did not come up", std::to_string(code));
        return c;
    }();
    return *channel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AgentSig& channel = Channel();
    for (std::string_view turn : orvfuzz::Turns(data, size)) {
        // A client sends a few bytes; a big turn stays within what the socket takes
        // before the agent reads.
        turn = turn.substr(0, 8192);
        if (!Send(turn))
            orvfuzz::Fail("connect to the bound channel failed", SocketPath());
        int want = 0;
        if (turn.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(turn.data());
            want = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 |
                                        uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
        }
        const int got = channel.Receive();
        if (got != want)
            orvfuzz::Fail("the code read differs from the code sent",
                          std::to_string(got) + " != " + std::to_string(want));
    }
    return 0;
}
