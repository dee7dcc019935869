// The agent's capture modules alone: PktcapStart on the installation root this program
// runs from, until SIGTERM or SIGINT; then PktcapStop and one JSON line of counters.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "pellorn.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_pktcap.h"
#include "platform/PcapDiscovery.h"
#include "utilif/dpcap.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask

    g_logger = log_create();
    log_open(g_logger, "/dev/stderr", halden_orvane::LOG_WARN, 0, 0);
    g_bootLogger = g_logger;
    const std::string lib = AppGetPcapPath();
    if (lib.empty() || !dpcap_init(lib.c_str())) {
        fprintf(stderr, "no pcap library\n");
        return 1;
    }
    g_CaptureSource = CAPTURE_SOURCE_CONFIG;
    g_PerfUpdateSpeed = 0;
    const int rc = PktcapStart();
    if (rc != 0) {
        fprintf(stderr, "PktcapStart: %d\n", rc);
        return 1;
    }
    fprintf(stderr, "capturing\n");
    int sig = 0;
    sigwait(&set, &sig);
    PktcapStop();
    const PERF_VALUES v = g_PerfData.Load();
    printf("{\"captured\":%llu,\"ring_dropped\":%llu,\"kernel_dropped\":%llu,\"sent\":%llu}\n",
           static_cast<unsigned long long>(v.capturedPackets),
           static_cast<unsigned long long>(v.droppedPackets),
           static_cast<unsigned long long>(v.kernelDropped),
           static_cast<unsigned long long>(v.eventsSent));
    log_destroy(g_logger);
    return 0;
}
