#include "pktcap/spc_capture_task.h"

#include <time.h>

#include <cstdint>

#include "pktcap/CaptureDevice.h"

namespace {

constexpr int64_t kWakeAfterUs = 500000;
// The time rule looks at every 64th frame but for a paced replay's: a replay at full
// speed stores 64 frames in some 10 us, which the rule does not notice, and a clock read
// per frame took some 6 % of the capture thread's time. Live frames carry their time,
// but the rule's test per frame still cost 1-3 ns of 40, and the batch rule wakes the
// upload task long before this rule's 500 ms.
constexpr uint32_t kClockEvery = 64;
// At the end of a live batch the upload task is woken once this many bytes or this long
// have gathered: often enough that the ring stays nearly empty (its rewind then keeps it
// to its first half), rarely enough that the wake-ups (about 30 us of the upload
// thread's time each, with the flush they bring) stay a few per 100 000 frames. 4 MiB
// lets the time rule decide up to about 1.4 M small frames a second: woken every 35 ms
// at 1 M/s by 2 MiB, both threads used 4-6 % more CPU than every 50 ms (the upload thread
// then reads more lines the capture thread has just written).
constexpr uint64_t kLiveWakeBytes = 4 << 20;
constexpr int64_t kLiveWakeAfterUs = 50000;

// The coarse clock is read for replayed frames: its few milliseconds of resolution
// are plenty for the wake-up rule, at a fraction of the precise clock's cost.
int64_t NowUs(clockid_t clock = CLOCK_MONOTONIC_COARSE) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t RecordUs(const _PktBuf* record) {
    return static_cast<int64_t>(record->tsSec) * 1000000 + record->tsUsec;
}

}  // namespace

AgentPktcapTask::AgentPktcapTask(CaptureDevice* device, bool live,
                                 halden_orvane::TaskManager* manager, halden_orvane::Task* wake)
    : Task("PacketCapture", 1, true, manager), device_(device), live_(live), wake_(wake) {}

AgentPktcapTask::~AgentPktcapTask() {
    // The device (and so its ring) lives as long as the task: the upload thread may
    // still be draining the ring after this task's capture loop has ended.
    if (!device_)
        return;
    device_->Close();
    delete device_;
}

bool AgentPktcapTask::Init() {
    bytes_ = 0;
    threshold_ = device_ && device_->Ring() ? orv_ring_capacity(device_->Ring()) / 2 : 0;
    lastWakeUs_ = NowUs(live_ ? CLOCK_REALTIME : CLOCK_MONOTONIC_COARSE);
    clockEvery_ = !device_ || device_->Paced() ? 1 : kClockEvery;
    unclocked_ = 0;
    captureEnded_.store(false, std::memory_order_release);
    return device_ != nullptr;
}

void AgentPktcapTask::Run() {
    device_->Capture(&AgentPktcapTask::PacketHandler, this,
                     live_ ? &AgentPktcapTask::BatchHandler : nullptr);
    // The last frames of a file would otherwise wait for the upload task's next 3-second
    // round: no further frame comes to pass the wake-up rule.
    if (bytes_ > 0 && wake_)
        wake_->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
    captureEnded_.store(true, std::memory_order_release);
    // Here rather than when the task is deleted, so that the devices of a stop close
    // side by side instead of one after another.
    device_->CloseSource();
    // A finished replay stays in the group, so the capture keeps counting as running.
    if (!live_)
        while (Sleep(1000)) {
        }
}

void AgentPktcapTask::Stop() {
    if (device_)
        device_->Break();
    Task::Stop();
}

void AgentPktcapTask::PacketHandler(_PktBuf* record, void* user) {
    auto* self = static_cast<AgentPktcapTask*>(user);
    self->bytes_ += record->len;
    if (++self->unclocked_ < self->clockEvery_ && self->bytes_ < self->threshold_)
        return;
    self->unclocked_ = 0;
    // Live frames carry the time they arrived, which spares a clock read per frame; a
    // replayed file's times are not the time now.
    const int64_t now = self->live_ ? RecordUs(record) : NowUs();
    if (now < self->lastWakeUs_)
        self->lastWakeUs_ = now;  // the wall clock was set back
    if (self->bytes_ < self->threshold_ && now - self->lastWakeUs_ < kWakeAfterUs)
        return;
    self->WakeUpload(now);
}

void AgentPktcapTask::BatchHandler(void* user) {
    auto* self = static_cast<AgentPktcapTask*>(user);
    if (self->bytes_ == 0)
        return;
    const int64_t now = NowUs(CLOCK_REALTIME);
    if (self->bytes_ < kLiveWakeBytes && now >= self->lastWakeUs_ &&
        now - self->lastWakeUs_ < kLiveWakeAfterUs)
        return;
    self->WakeUpload(now);
}

void AgentPktcapTask::WakeUpload(int64_t now) {
    bytes_ = 0;
    lastWakeUs_ = now;
    if (wake_)
        wake_->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
}
