#include "pktcap/spc_capture_task.h"

#include <time.h>

#include <cstdint>

#include "pktcap/CaptureDevice.h"

namespace {

constexpr int64_t kWakeAfterUs = 500000;

// The coarse clock is read once per replayed frame: its few milliseconds of resolution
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
    : Task("PacketCapture", 1, true, manager), m_device(device), m_live(live), m_wake(wake) {}

AgentPktcapTask::~AgentPktcapTask() {
    // The device (and so its ring) lives as long as the task: the upload thread may
    // still be draining the ring after this task's capture loop has ended.
    if (!m_device)
        return;
    m_device->Close();
    delete m_device;
}

bool AgentPktcapTask::Init() {
    m_bytes = 0;
    m_threshold = m_device && m_device->Ring() ? orv_ring_capacity(m_device->Ring()) / 2 : 0;
    m_lastWakeUs = NowUs(m_live ? CLOCK_REALTIME : CLOCK_MONOTONIC_COARSE);
    m_captureEnded.store(false, std::memory_order_release);
    return m_device != nullptr;
}

void AgentPktcapTask::Run() {
    m_device->Capture(&AgentPktcapTask::PacketHandler, this);
    // The last frames of a file would otherwise wait for the upload task's next 3-second
    // round: no further frame comes to pass the wake-up rule.
    if (m_bytes > 0 && m_wake)
        m_wake->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
    m_captureEnded.store(true, std::memory_order_release);
    // Here rather than when the task is deleted, so that the devices of a stop close
    // side by side instead of one after another.
    m_device->CloseSource();
    // A finished replay stays in the group, so the capture keeps counting as running.
    if (!m_live)
        while (Sleep(1000)) {
        }
}

void AgentPktcapTask::Stop() {
    if (m_device)
        m_device->Break();
    Task::Stop();
}

void AgentPktcapTask::PacketHandler(_PktBuf* record, void* user) {
    auto* self = static_cast<AgentPktcapTask*>(user);
    self->m_bytes += record->len;
    // Live frames carry the time they arrived, which spares a clock read per frame; a
    // replayed file's times are not the time now.
    const int64_t now = self->m_live ? RecordUs(record) : NowUs();
    if (now < self->m_lastWakeUs)
        self->m_lastWakeUs = now;  // the wall clock was set back
    if (self->m_bytes < self->m_threshold && now - self->m_lastWakeUs < kWakeAfterUs)
        return;
    self->m_bytes = 0;
    self->m_lastWakeUs = now;
    if (self->m_wake)
        self->m_wake->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
}
