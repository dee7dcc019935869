// The capture modules (PktcapStart, PktcapStop, PktcapStatus, PktcapTotals) as the capture
// control of the management modules' switch.
#pragma once

#include "mgmt/CaptureControl.h"

class PktcapControl : public CaptureControl {
  public:
    int Start() override;
    int Stop() override;
    int Status() override;
    PERF_TOTALS Totals() override;
};
