// The kernel's packet fanout: the sockets of a group share the frames of the interface
// they are bound to, chosen by a hash of the flow.
#include "platform/PacketFanout.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

bool PacketFanoutSupported() {
    return true;
}

int PacketFanoutIdleProtocol() {
    // A length, not a type, in an Ethernet header: the kernel hands such frames up as
    // 802.2 or 802.3, never under this value, which no other link uses either.
    return 0x05ff;
}

bool PacketFanoutJoin(int fd, int* group, std::string* error) {
    sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
    const sock_fprog none{1, &dropAll};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &none, sizeof none) != 0) {
        *error = std::string("drop-all filter: ") + strerror(errno);
        return false;
    }
    // A group's members share one protocol; the rebind waits for the kernel's readers of
    // the old binding (a few milliseconds).
    sockaddr_ll sll{};
    socklen_t sllLen = sizeof sll;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sll), &sllLen) != 0) {
        *error = std::string("getsockname: ") + strerror(errno);
        return false;
    }
    if (sll.sll_protocol != htons(ETH_P_ALL)) {
        sll.sll_protocol = htons(ETH_P_ALL);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
            *error = std::string("bind to all protocols: ") + strerror(errno);
            return false;
        }
    }
    // The kernel's hash is symmetric: both directions of a connection reach one socket.
    // No defragmentation flag: it would hand over reassembled datagrams instead of the
    // frames on the wire. A new group's id is the kernel's choice among the free ones: a
    // group of another process is never joined by accident.
    const bool create = *group < 0;
    const int mode = PACKET_FANOUT_HASH | (create ? PACKET_FANOUT_FLAG_UNIQUEID : 0);
    const int arg = mode << 16 | (create ? 0 : (*group & 0xffff));
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) {
        *error = std::string("PACKET_FANOUT: ") + strerror(errno);
        return false;
    }
    if (!create)
        return true;
    // The id comes back in the low 16 bits, beside the group's mode.
    int val = 0;
    socklen_t len = sizeof val;
    if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &val, &len) != 0) {
        *error = std::string("PACKET_FANOUT id: ") + strerror(errno);
        return false;
    }
    *group = val & 0xffff;
    return true;
}
