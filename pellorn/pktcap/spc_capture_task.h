// One capture thread: runs a capture device's loop and wakes the upload task.
#pragma once

#include <atomic>
#include <cstdint>

#include "utilif/TaskManager.h"

class CaptureDevice;
struct _PktBuf;

class AgentPktcapTask : public halden_orvane::Task {
  public:
    // Takes ownership of device; live false for a capture file or standard input. The
    // records it stores wake wake (the upload task; none when null) with TEV_WAKEUP.
    AgentPktcapTask(CaptureDevice* device, bool live, halden_orvane::TaskManager* manager,
                    halden_orvane::Task* wake);
    // Closes and deletes the device: only once every thread of the group has ended, as
    // the upload thread reads the ring until it is drained.
    ~AgentPktcapTask() override;

    // Wake-up threshold = half the ring; last wake-up = now.
    bool Init() override;
    // The capture loop; a finished file replay keeps the task alive until it is stopped.
    void Run() override;
    // Breaks the capture loop, then stops the task.
    void Stop() override;

    CaptureDevice* Device() const { return device_; }
    bool IsLive() const { return live_; }
    // True once the capture loop has returned: the ring receives no more records.
    bool CaptureEnded() const { return captureEnded_.load(std::memory_order_acquire); }

    // Called after each stored record: wakes the upload task once half the ring has been
    // written or 500 ms have passed since the last wake-up (by the frame's time when live),
    // the time looked at every 64th frame (every frame of a paced replay).
    static void PacketHandler(_PktBuf* record, void* task);
    // Called by a live device after each batch of frames: wakes the upload task when
    // records wait and 4 MiB or 50 ms have gathered since the last wake-up.
    static void BatchHandler(void* task);

  private:
    // Wakes the upload task and starts the next gathering at now.
    void WakeUpload(int64_t now);

    CaptureDevice* device_;
    bool live_;
    halden_orvane::Task* const wake_;
    uint64_t bytes_ = 0;
    uint64_t threshold_ = 0;
    int64_t lastWakeUs_ = 0;
    // The time rule looks at every clockEvery_-th frame (1 for a paced replay).
    uint32_t clockEvery_ = 1;
    uint32_t unclocked_ = 0;  // frames since the last clock read
    std::atomic<bool> captureEnded_{false};
};
