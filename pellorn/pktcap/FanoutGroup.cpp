#include "pktcap/FanoutGroup.h"

#include <cstdio>

#include "AgentLog.h"
#include "platform/PacketFanout.h"

using namespace halden_orvane;

// A start loses (almost) nothing and captures nothing twice. The library activates a
// handle (mostly the kernel's allocation of its buffer, 15 to 40 ms for 32 MiB on the
// development machine) unbound from any protocol and binds it at the very end. The lead
// opens first as a plain socket with the capture filter and captures every frame alone
// while the others open: those are bound to a protocol no interface delivers, then
// drop every frame, are bound to all and join. At Arm the lead drops all and joins (a
// frame the kernel is still handing to its own binding must not reach it again through
// the group), the others get the capture filter, the lead last. Lost, uncounted (a
// kernel filter's refusal is no drop): the frames the group hands out from the lead's
// drop-all to each socket's capture filter, a few system calls (microseconds). When a
// filter is set the library filters the blocks already in the ring again with it in user
// space: the lead's hold frames it took alone, which pass the capture filter unchanged;
// the others' hold none. A flow the hash gives to another socket has its frames from
// before the arm in the lead's ring, read by another thread: the sink may get those
// after its first later ones, as between interfaces.
bool FanoutGroup::Supported() {
    if (PacketFanoutSupported() && dpcap().pcap_set_protocol_linux)
        return true;
    LOG_MAIN(LOG_WARN, "this system captures an interface on one socket only");
    return false;
}

int FanoutGroup::NextProtocol() const {
    return lead ? PacketFanoutIdleProtocol() : 0;
}

bool FanoutGroup::Join(pcap_t* h, char* errbuf) {
    std::string error;
    if (!PacketFanoutJoin(dpcap().pcap_get_selectable_fd(h), &id, &error)) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", error.c_str());
        return false;
    }
    members.push_back(h);
    return true;
}

bool FanoutGroup::Arm(const char* filter) {
    const auto& pcap = dpcap();
    std::vector<pcap_t*> handles;
    handles.swap(members);
    pcap_t* first = lead;
    lead = nullptr;
    if (!first || handles.empty())
        return true;
    // An empty filter takes every frame: the program of an always-true expression.
    if (!filter)
        filter = "";
    bpf_program program{};
    if (pcap.pcap_compile(first, &program, filter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
        LOG_MAIN(LOG_ERROR, "Failed: pcap_compile filter: %s, error: %s", filter,
                 pcap.pcap_geterr(first));
        return false;
    }
    std::string error;
    if (!PacketFanoutJoin(pcap.pcap_get_selectable_fd(first), &id, &error)) {
        LOG_MAIN(LOG_ERROR, "Failed: capture group %d: %s", id, error.c_str());
        pcap.pcap_freecode(&program);
        return false;
    }
    handles.push_back(first);
    bool ok = true;
    for (pcap_t* h : handles) {
        if (pcap.pcap_setfilter(h, &program) != 0) {
            LOG_MAIN(LOG_ERROR, "Failed: set pcap fileter: %s, error: %s", filter,
                     pcap.pcap_geterr(h));
            ok = false;
            break;
        }
    }
    pcap.pcap_freecode(&program);
    if (ok)
        LOG_MAIN(LOG_INFO, "capture group %d: %zu sockets", id, handles.size());
    return ok;
}
