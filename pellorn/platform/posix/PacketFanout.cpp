// The kernel's packet fanout: the sockets of a group share the frames of the interface
// they are bound to, chosen by a hash of the flow.
#include "platform/PacketFanout.h"

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

bool PacketFanoutSupported() {
    return true;
}

bool PacketFanoutJoin(int fd, int* group, std::string* error) {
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
