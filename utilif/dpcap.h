// The pcap library, loaded at run time: dpcap_init(path) dlopens it and binds every
// pcap function the system calls. Code calls pcap only through dpcap().
#pragma once

#include <pcap/pcap.h>

#define ORV_DPCAP_FUNCS(X)     \
    X(pcap_create)             \
    X(pcap_set_snaplen)        \
    X(pcap_set_promisc)        \
    X(pcap_set_timeout)        \
    X(pcap_set_buffer_size)    \
    X(pcap_set_immediate_mode) \
    X(pcap_activate)           \
    X(pcap_open_live)          \
    X(pcap_open_offline)       \
    X(pcap_fopen_offline)      \
    X(pcap_open_dead)          \
    X(pcap_close)              \
    X(pcap_compile)            \
    X(pcap_compile_nopcap)     \
    X(pcap_setfilter)          \
    X(pcap_freecode)           \
    X(pcap_next_ex)            \
    X(pcap_dispatch)           \
    X(pcap_offline_filter)     \
    X(pcap_loop)               \
    X(pcap_breakloop)          \
    X(pcap_datalink)           \
    X(pcap_snapshot)           \
    X(pcap_findalldevs)        \
    X(pcap_freealldevs)        \
    X(pcap_geterr)             \
    X(pcap_stats)              \
    X(pcap_get_selectable_fd)  \
    X(pcap_setnonblock)        \
    X(pcap_lib_version)        \
    X(pcap_dump_open)          \
    X(pcap_dump)               \
    X(pcap_dump_flush)         \
    X(pcap_dump_close)

// Functions that only some builds of the library have: null where it lacks them.
#define ORV_DPCAP_OPTIONAL_FUNCS(X) X(pcap_set_protocol_linux)

// pcap_compile_nopcap is deprecated upstream but is what the filter check relies on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct DpcapApi {
#define ORV_DPCAP_MEMBER(name) decltype(&::name) name = nullptr;
    ORV_DPCAP_FUNCS(ORV_DPCAP_MEMBER)
    ORV_DPCAP_OPTIONAL_FUNCS(ORV_DPCAP_MEMBER)
#undef ORV_DPCAP_MEMBER
};
#pragma GCC diagnostic pop

// Loads the library at path and binds all functions; false (and nothing bound) on failure.
bool dpcap_init(const char* path);
void dpcap_term();
bool dpcap_loaded();
// The bound functions; valid between a successful dpcap_init and dpcap_term.
const DpcapApi& dpcap();
