#include "PktcapControl.h"

#include "pktcap/spc_pktcap.h"

int PktcapControl::Start() {
    return PktcapStart();
}

int PktcapControl::Stop() {
    return PktcapStop();
}

int PktcapControl::Status() {
    return PktcapStatus();
}

PERF_TOTALS PktcapControl::Totals() {
    return PktcapTotals();
}
