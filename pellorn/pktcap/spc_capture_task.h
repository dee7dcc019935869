// One capture thread: runs a capture device's loop and wakes the upload task.
#pragma once

#include <cstdint>

#include "utilif/Task.h"

class CaptureDevice;
struct _PktBuf;

class AgentPktcapTask : public halden_orvane::Task {
  public:
    // Takes ownership of device; live false for a capture file or standard input.
    AgentPktcapTask(CaptureDevice* device, bool live, halden_orvane::TaskManager* manager);
    ~AgentPktcapTask() override;

    // Wake-up threshold = half the ring; last wake-up = now.
    bool Init() override;
    // The capture loop; a finished file replay keeps the task alive until it is stopped.
    void Run() override;
    // Breaks the capture loop, then stops the task.
    void Stop() override;
    // Closes and deletes the device.
    void Term() override;

    CaptureDevice* Device() const { return m_device; }
    bool IsLive() const { return m_live; }

    // Called after each stored record: wakes the upload task once half the ring has been
    // written or 500 ms have passed since the last wake-up.
    static void PacketHandler(_PktBuf* record, void* task);

  private:
    CaptureDevice* m_device;
    bool m_live;
    uint64_t m_bytes = 0;
    uint64_t m_threshold = 0;
    int64_t m_lastWakeUs = 0;
};
