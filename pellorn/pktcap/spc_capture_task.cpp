#include "pktcap/spc_capture_task.h"

#include <time.h>

#include "pktcap/CaptureDevice.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap/spc_upload_task.h"

namespace {

int64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

AgentPktcapTask::AgentPktcapTask(CaptureDevice* device, bool live,
                                 halden_orvane::TaskManager* manager)
    : Task("PacketCapture", 1, true, manager), m_device(device), m_live(live) {}

AgentPktcapTask::~AgentPktcapTask() {
    // A task whose start failed never reached Term; its device must not leak.
    Term();
}

bool AgentPktcapTask::Init() {
    m_bytes = 0;
    m_threshold = m_device && m_device->Ring() ? orv_ring_capacity(m_device->Ring()) / 2 : 0;
    m_lastWakeUs = NowUs();
    return m_device != nullptr;
}

void AgentPktcapTask::Run() {
    m_device->Capture(&AgentPktcapTask::PacketHandler, this);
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

void AgentPktcapTask::Term() {
    if (!m_device)
        return;
    m_device->Close();
    delete m_device;
    m_device = nullptr;
}

void AgentPktcapTask::PacketHandler(_PktBuf* record, void* user) {
    auto* self = static_cast<AgentPktcapTask*>(user);
    self->m_bytes += record->len;
    const int64_t now = NowUs();
    if (self->m_bytes < self->m_threshold && now - self->m_lastWakeUs < 500000)
        return;
    self->m_bytes = 0;
    self->m_lastWakeUs = now;
    if (g_PktupdTask)
        g_PktupdTask->OnEvent(halden_orvane::TEV_WAKEUP, 0, 0);
}
