#include "pktcap/FanoutGroup.h"

#include <cstdio>

#include "AgentLog.h"
#include "platform/PacketFanout.h"

using namespace halden_orvane;

// Until it joins, a socket receives every frame of the interface on its own, besides the
// frames the group shares out among the members that joined before it: a frame could be
// captured twice. Every handle therefore drops all frames in the kernel from just before
// its join until Arm. What that costs: a handle's frames from its activation to its
// drop-all filter are kept (the library filters them with the capture filter when they
// are read; every other socket of the group drops meanwhile), and the interface's frames
// from the first handle's drop-all filter to the last handle's capture filter are lost,
// uncounted (a kernel filter's refusal is no drop): the activation of the other handles,
// mostly the kernel's allocation of their buffers (15 to 30 ms each for 32 MiB on the
// development machine), once per start. A handle's unfiltered frames sit in a block of
// its ring that cannot be emptied before it is full or its time-out retires it, so the
// others cannot capture meanwhile without taking those frames twice.
bool FanoutGroup::Supported() {
    if (PacketFanoutSupported())
        return true;
    LOG_MAIN(LOG_WARN, "this system captures an interface on one socket only");
    return false;
}

bool FanoutGroup::Join(pcap_t* h, char* errbuf) {
    const auto& pcap = dpcap();
    bpf_insn dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
    bpf_program none{1, &dropAll};
    if (pcap.pcap_setfilter(h, &none) != 0) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "drop-all filter: %s", pcap.pcap_geterr(h));
        return false;
    }
    std::string error;
    if (!PacketFanoutJoin(pcap.pcap_get_selectable_fd(h), &id, &error)) {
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
    if (handles.empty())
        return true;
    // An empty filter takes every frame: the program of an always-true expression.
    if (!filter)
        filter = "";
    bpf_program program{};
    if (pcap.pcap_compile(handles[0], &program, filter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
        LOG_MAIN(LOG_ERROR, "Failed: pcap_compile filter: %s, error: %s", filter,
                 pcap.pcap_geterr(handles[0]));
        return false;
    }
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
