// What the management modules ask of packet capture: start, stop, status and the totals
// of the frames. The agent binds the capture modules to the switch (PktServerBind); the
// management tests bind a stand-in.
#pragma once

#include "CaptureTotals.h"

class CaptureControl {
  public:
    virtual ~CaptureControl() = default;
    // 0 started, 7 already started, 8 invalid engine node, 2 initialisation or start
    // failed.
    virtual int Start() = 0;
    // Stops and frees the capture modules; always 0.
    virtual int Stop() = 0;
    // 1 (or 17) while capture runs, else 2.
    virtual int Status() = 0;
    // Where the frames captured since the process started went.
    virtual PERF_TOTALS Totals() = 0;
};
