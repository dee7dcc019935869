// What the upload task drains: the capture devices with their rings, and whether their
// capture loops can still store records. The capture modules (AgentPktcap) provide it
// from their capture tasks.
#pragma once

#include <vector>

class CaptureDevice;

class CaptureRings {
  public:
    virtual ~CaptureRings() = default;
    // The devices to drain, in creation order.
    virtual void GetDevices(std::vector<CaptureDevice*>& devices) const = 0;
    // True once no capture loop can store another record.
    virtual bool CapturesEnded() const = 0;
};
