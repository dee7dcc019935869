#include "pktcap/spc_upload_task.h"

#include <algorithm>
#include <chrono>

#include "agent_event.pb.h"
#include "common/AgentPath.h"
#include "pellorn.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_pktcap.h"
#include "utilif/IpEndPoint.h"
#include "utilif/PacketRing.h"

using namespace halden_orvane;

namespace {
constexpr int kIdleSweeps = 30;
constexpr size_t kStackBuffer = 65536;
}  // namespace

AgentPktupdTask::AgentPktupdTask(TaskManager* manager)
    : Task("PacketUpload", 0, false, manager), frame(std::make_unique<EventPacketFrameV1>()) {}

AgentPktupdTask::~AgentPktupdTask() {
    delete client;
}

bool AgentPktupdTask::Init() {
    delete client;
    client = new NodeClient;
    client->SetOption(NODE_OPT_SSID, g_LocalNodeInfo.ssid.c_str());
    const IpEndPoint engine(g_EngineNodeInfo.ip, static_cast<uint16_t>(g_EngineNodeInfo.port));
    client->SetOption(NODE_OPT_ENDPOINT, &engine);
    client->SetOption(NODE_OPT_DATA_PORT, static_cast<int>(g_EngineNodeInfo.dataPort));
    client->SetOption(NODE_OPT_CHAN, g_EngineNodeInfo.dataChan);
    client->SetOption(NODE_OPT_SEND_TIMEOUT, 0);
    if (g_EngineNodeInfo.dataChan == NODE_DATA_CHAN_TLS) {
        client->SetOption(NODE_OPT_CERT_FILE, AgentPEMFile().c_str());
        client->SetOption(NODE_OPT_CA_FILE, AgentCAFile().c_str());
    }
    return true;
}

void AgentPktupdTask::GetDevices(std::vector<CaptureDevice*>& devices) {
    devices.clear();
    if (!g_PktCap)
        return;
    for (AgentPktcapTask* task : g_PktCap->Tasks())
        if (task && task->Device())
            devices.push_back(task->Device());
}

void AgentPktupdTask::Run() {
    std::vector<CaptureDevice*> devices;
    while (!IsStopped()) {
        GetDevices(devices);
        // Sweep while records come; give up after 31 idle sweeps in a row.
        for (int idle = kIdleSweeps; idle >= 0 && !IsStopped(); --idle) {
            bool moved = false;
            for (CaptureDevice* device : devices)
                moved = ProcessDevice(device) || moved;
            if (moved)
                idle = kIdleSweeps + 1;
        }
        client->Flush();
        std::unique_lock<std::mutex> lk(wakeMtx);
        wakeCv.wait_for(lk, std::chrono::seconds(3), [&] { return woken || IsStopped(); });
        woken = false;
    }
}

void AgentPktupdTask::Stop() {
    Task::Stop();
    OnEvent(TEV_STOP, 0, 0);
}

void AgentPktupdTask::OnEvent(unsigned int code, long long, long long) {
    if (code != TEV_STOP && code != TEV_WAKEUP)
        return;
    {
        std::lock_guard<std::mutex> lk(wakeMtx);
        woken = true;
    }
    wakeCv.notify_one();
}

void AgentPktupdTask::Term() {
    delete client;
    client = nullptr;
}

bool AgentPktupdTask::ProcessDevice(CaptureDevice* device) {
    orv_ring* ring = device->Ring();
    orv_ring_buf buf{};
    if (!ring || orv_ring_read_get(ring, &buf) != 0)
        return false;
    bool moved = false;
    if (buf.size < sizeof(_PktBuf)) {
        LOG_MAIN(LOG_DEBUG, "Error: ring_buf.size (%u) < sizeof(PktBuf) (%u)",
                 static_cast<unsigned>(buf.size), static_cast<unsigned>(sizeof(_PktBuf)));
    } else {
        const auto* record = static_cast<const _PktBuf*>(buf.data);
        SendPacket(device, record);
        g_PerfData.processedPackets.Add();
        g_PerfData.processedBytes.Add(record->capLen);
        moved = true;
    }
    orv_ring_read_finish(ring);
    return moved;
}

int AgentPktupdTask::SendPacket(CaptureDevice* device, const _PktBuf* record) {
    // Only len bytes were stored: a capture length above the wire length must not make
    // the frame reach past its record.
    const uint32_t bytes = std::min(record->capLen, record->len);
    EventPacketFrameV1& msg = *frame;
    msg.set_pktid(record->id);
    msg.set_pkttime(static_cast<uint64_t>(static_cast<int64_t>(record->tsSec)));
    msg.set_pktusec(static_cast<uint64_t>(static_cast<int64_t>(record->tsUsec)));
    msg.set_linktype(static_cast<uint32_t>(device->LinkType()));
    msg.set_pktdata(record->data(), bytes);
    g_PerfData.eventsSubmitted.Add();

    const size_t size = msg.ByteSizeLong();
    unsigned char stackBuf[kStackBuffer];
    unsigned char* out = stackBuf;
    if (size > kStackBuffer) {
        if (bigBuffer.size() < size)
            bigBuffer.resize(size);
        out = bigBuffer.data();
    }
    if (size <= static_cast<size_t>(INT32_MAX) &&
        msg.SerializeToArray(out, static_cast<int>(size))) {
        g_PerfData.eventsSent.Add();
        return client ? client->Send(kPacketFrameType, out, size) : -1;
    }
    if (log_warnenabled(g_logger))
        LOG_MAIN(LOG_WARN, "event serialize failed, dropped, type: %s(0x%02X), content:\n%s",
                 msg.GetTypeName().c_str(), kPacketFrameType, msg.DebugString().c_str());
    g_PerfData.eventsDropped.Add();
    return -1;
}
