#include "pktcap/spc_upload_task.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <google/protobuf/io/coded_stream.h>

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
// Time a stop gives the capture loops to end and the rings and client to drain. With
// the discard and the last flush after it, a stop still ends within a second whatever
// the engine does.
constexpr auto kDrainTime = std::chrono::milliseconds(700);
// Send time-out left to a drain past its time, for the last flush and the goodbye.
constexpr int kMinDrainTimeoutMs = 100;
// Tag of EventPacketFrameV1.pktData: field 5, length-delimited.
constexpr unsigned char kPktDataTag = (5 << 3) | 2;
}  // namespace

AgentPktupdTask::AgentPktupdTask(TaskManager* manager) : Task("PacketUpload", 2, true, manager) {}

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
    if (client->SetOption(NODE_OPT_PROBE_INTERVAL, delivery.probeMs) != 0)
        LOG_MAIN(LOG_WARN, "engine probe interval %d ms is outside 100 to 2000, 2000 used",
                 delivery.probeMs);
    client->SetOption(NODE_OPT_MEMORY_SIZE, std::max(delivery.memoryBytes, 0));
    if (delivery.wait) {
        client->SetOption(NODE_OPT_WAIT, 1);
    } else if (!delivery.spoolDir.empty()) {
        if (client->SetOption(NODE_OPT_SPOOL_SIZE, std::max(delivery.spoolMiB, 0)) != 0 ||
            delivery.spoolMiB < 0)
            LOG_MAIN(LOG_WARN, "spool size %d MiB is negative, spool turned off",
                     delivery.spoolMiB);
        client->SetOption(NODE_OPT_SPOOL_DIR, delivery.spoolDir.c_str());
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
        // Sweep while records come: 31 idle sweeps in a row end the round, or 30 after
        // the last sweep that moved a record.
        for (int counter = kIdleSweeps; counter >= 0 && !IsStopped(); --counter)
            if (Sweep(devices))
                counter = kIdleSweeps;
        client->Flush();
        // Back at once while a backlog streams out, and in time for the next probe of a
        // missing engine.
        const int idle = client->IdleMs();
        const auto wait = idle < 0 ? std::chrono::milliseconds(3000)
                                   : std::chrono::milliseconds(std::min(idle, 3000));
        std::unique_lock<std::mutex> lk(wakeMtx);
        wakeCv.wait_for(lk, wait, [&] { return woken || IsStopped(); });
        woken = false;
    }
    Drain();
}

bool AgentPktupdTask::Sweep(const std::vector<CaptureDevice*>& devices) {
    bool moved = false;
    for (CaptureDevice* device : devices)
        moved = ProcessDevice(device) || moved;
    return moved;
}

bool AgentPktupdTask::CapturesEnded() {
    if (!g_PktCap)
        return true;
    for (AgentPktcapTask* task : g_PktCap->Tasks())
        if (task && !task->CaptureEnded())
            return false;
    return true;
}

void AgentPktupdTask::Drain() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kDrainTime;
    // Every send waits at most until the deadline, so one slow engine cannot hold it up.
    auto limitSendTime = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        client->SetOption(NODE_OPT_SEND_TIMEOUT,
                          static_cast<int>(std::max<int64_t>(left.count(), kMinDrainTimeoutMs)));
    };
    // The capture tasks were told to stop at the same moment and break their loops.
    while (!CapturesEnded() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<CaptureDevice*> devices;
    GetDevices(devices);
    for (bool moved = true; moved && Clock::now() < deadline;) {
        limitSendTime();
        moved = Sweep(devices);
    }
    // Past the deadline: what is left is given up, counted, never silently lost. A
    // capture loop that has not ended could keep storing, so this is bounded as well.
    uint64_t abandoned = 0;
    const auto discardUntil = Clock::now() + std::chrono::milliseconds(kMinDrainTimeoutMs);
    for (bool moved = true; moved && Clock::now() < discardUntil;) {
        moved = false;
        for (CaptureDevice* device : devices)
            if (DiscardRecord(device)) {
                moved = true;
                ++abandoned;
            }
    }
    if (abandoned)
        LOG_MAIN(LOG_WARN, "stopping: %llu packet(s) still in the rings dropped",
                 static_cast<unsigned long long>(abandoned));
    limitSendTime();
    client->Flush();
}

bool AgentPktupdTask::DiscardRecord(CaptureDevice* device) {
    orv_ring* ring = device->Ring();
    orv_ring_buf buf{};
    if (!ring || orv_ring_read_get(ring, &buf) != 0)
        return false;
    if (buf.size >= sizeof(_PktBuf)) {
        g_PerfData.processedPackets.AddOwn();
        g_PerfData.processedBytes.AddOwn(static_cast<const _PktBuf*>(buf.data)->capLen);
        g_PerfData.eventsSubmitted.AddOwn();
        g_PerfData.eventsDropped.Add();
    }
    orv_ring_read_finish(ring);
    return true;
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
        // A replay waits for the engine: the record stays in the ring for the next try,
        // and the capture side waits for room in turn.
        if (SendPacket(device, record) == kRetry)
            return false;
        g_PerfData.processedPackets.AddOwn();
        g_PerfData.processedBytes.AddOwn(record->capLen);
        moved = true;
    }
    orv_ring_read_finish(ring);
    return moved;
}

size_t AgentPktupdTask::EncodeFrameHead(const _PktBuf* record, int linkType, uint32_t bytes,
                                        unsigned char* out) {
    using google::protobuf::io::CodedOutputStream;
    // The wire form of EventPacketFrameV1 with all five fields set, in field-number order:
    // the numbers as varints, the times widened with sign, then pktData's tag and length.
    unsigned char* p = out;
    *p++ = (1 << 3) | 0;
    p = CodedOutputStream::WriteVarint32ToArray(record->id, p);
    *p++ = (2 << 3) | 0;
    p = CodedOutputStream::WriteVarint64ToArray(
        static_cast<uint64_t>(static_cast<int64_t>(record->tsSec)), p);
    *p++ = (3 << 3) | 0;
    p = CodedOutputStream::WriteVarint64ToArray(
        static_cast<uint64_t>(static_cast<int64_t>(record->tsUsec)), p);
    *p++ = (4 << 3) | 0;
    p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(linkType), p);
    *p++ = kPktDataTag;
    p = CodedOutputStream::WriteVarint32ToArray(bytes, p);
    return static_cast<size_t>(p - out);
}

int AgentPktupdTask::SendPacket(CaptureDevice* device, const _PktBuf* record) {
    // Only len bytes were stored: a capture length above the wire length must not make
    // the frame reach past its record.
    const uint32_t bytes = std::min(record->capLen, record->len);
    // Encoded by hand rather than through the message class: the same bytes, without a
    // generic size pass and serializer per frame. The frame's bytes go straight from the
    // ring into the client's batch buffer.
    unsigned char head[kMaxFrameHead];
    const size_t headSize = EncodeFrameHead(record, device->LinkType(), bytes, head);
    unsigned char* out = client ? client->Reserve(kPacketFrameType, headSize + bytes) : nullptr;
    if (!out && client && client->WouldWait())
        return kRetry;
    g_PerfData.eventsSubmitted.AddOwn();
    if (!out) {
        g_PerfData.eventsSent.AddOwn();  // serializable, but refused by the client
        return -1;
    }
    std::memcpy(out, head, headSize);
    std::memcpy(out + headSize, record->data(), bytes);
    g_PerfData.eventsSent.AddOwn();
    client->Commit();
    return 0;
}
