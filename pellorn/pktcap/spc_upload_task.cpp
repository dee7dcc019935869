#include "pktcap/spc_upload_task.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <google/protobuf/io/coded_stream.h>

#include "AgentLog.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "pktcap/FrameCopy.h"
#include "pktcap/spc_misc_task.h"
#include "utilif/IpEndPoint.h"
#include "utilif/PacketRing.h"

using namespace halden_orvane;

namespace {
constexpr int kIdleSweeps = 30;
// A stop's budget, which keeps the whole agent's stop within a second whatever the
// engine does: this long to hand the rings to the client, then discarding what is left,
// then at most kFinalWaitMs for the last flush and as long again for the goodbye.
constexpr auto kDrainTime = std::chrono::milliseconds(400);
constexpr auto kDiscardTime = std::chrono::milliseconds(100);
constexpr int kFinalWaitMs = 50;
// The client's batches of frames: four to a quarter of its write batch, so that writes
// start about as often as with frames queued one by one.
constexpr size_t kBatchRoom = 64u << 10;
constexpr int kBatchPause = 256;
// How far past the next record ProcessDevice prefetches: about five small records.
constexpr size_t kReadAhead = 512;
// Tag of EventPacketFrameV1.pktData: field 5, length-delimited.
constexpr unsigned char kPktDataTag = (5 << 3) | 2;
// Client drops are logged at most once a second, with the running total.
OncePerSecond g_refusedLog;
}  // namespace

AgentPktupdTask::AgentPktupdTask(TaskManager* manager, const CaptureRings* rings,
                                 const NODE_INFO& local, const MGMT_NODE_INFO& engine)
    : Task("PacketUpload", 2, true, manager), rings(rings), localSsid(local.ssid), engine(engine) {}

AgentPktupdTask::~AgentPktupdTask() {
    delete client;
}

bool AgentPktupdTask::Init() {
    if (!prepared)
        Prepare();
    prepared = false;
    return true;
}

void AgentPktupdTask::Prepare() {
    {
        std::lock_guard<std::mutex> lk(clientMtx);
        delete client;
        client = new NodeClient;
    }
    seen = NodeClient::Stats();
    loggedRefused = 0;
    interrupted = false;
    client->SetOption(NODE_OPT_SSID, localSsid.c_str());
    const IpEndPoint endpoint(engine.ip, static_cast<uint16_t>(engine.port));
    client->SetOption(NODE_OPT_ENDPOINT, &endpoint);
    client->SetOption(NODE_OPT_DATA_PORT, static_cast<int>(engine.dataPort));
    client->SetOption(NODE_OPT_CHAN, engine.dataChan);
    client->SetOption(NODE_OPT_SEND_TIMEOUT, 0);
    if (engine.dataChan == NODE_DATA_CHAN_TLS) {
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
    // The spool is opened and its first reservation synced now, before capture starts,
    // not by the first frame while the rings fill.
    client->Prepare();
    prepared = true;
}

void AgentPktupdTask::GetDevices(std::vector<CaptureDevice*>& devices) const {
    devices.clear();
    if (rings)
        rings->GetDevices(devices);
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
        if (IsStopped())
            break;
        client->Flush();  // closes the open batch first
        batchPause = 0;
        SyncClientStats();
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
    // Only this thread counts (Sweeps reads it): no locked addition once per frame.
    sweeps.store(sweeps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    bool moved = false;
    for (CaptureDevice* device : devices) {
        if (draining) {
            // Every send of the drain waits at most until its deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                drainUntil - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            client->SetOption(NODE_OPT_SEND_TIMEOUT, static_cast<int>(left.count()));
        } else if (IsStopped()) {
            break;  // one blocked send is all a stop waits for before the drain
        }
        moved = ProcessDevice(device) || moved;
    }
    return moved;
}

bool AgentPktupdTask::CapturesEnded() const {
    return !rings || rings->CapturesEnded();
}

void AgentPktupdTask::Drain() {
    using Clock = std::chrono::steady_clock;
    // The stop interrupted whatever the client waited on; from here on every wait has
    // its own bound. Stop may have set the stop flag a moment before it interrupts.
    for (int i = 0; i < 50 && !interrupted.load(std::memory_order_acquire); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client->ClearInterrupt();
    drainUntil = Clock::now() + kDrainTime;
    draining = true;
    // The capture tasks were told to stop at the same moment and break their loops.
    while (!CapturesEnded() && Clock::now() < drainUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<CaptureDevice*> devices;
    GetDevices(devices);
    while (Clock::now() < drainUntil && Sweep(devices)) {
    }
    draining = false;
    // Past the deadline: what is left is given up, counted, never silently lost. A
    // capture loop that has not ended could keep storing, so this is bounded as well.
    uint64_t abandoned = 0;
    const auto discardUntil = Clock::now() + kDiscardTime;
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
    client->SetOption(NODE_OPT_SEND_TIMEOUT, kFinalWaitMs);
    client->Flush();
    SyncClientStats();
}

void AgentPktupdTask::SyncClientStats() {
    if (!client)
        return;
    NodeClient::Stats now = client->GetStats();
    // Messages an earlier run left in the spool go out first; they were counted by the
    // run that captured them.
    now.delivered -= std::min(now.delivered, now.restored);
    g_PerfData.eventsSent.Add(now.delivered - seen.delivered);
    g_PerfData.eventsDropped.Add(now.dropped - seen.dropped);
    g_PerfData.eventsSpooled.Set(now.spooled);
    seen = now;
    if (now.dropped != loggedRefused && g_refusedLog.Due()) {
        LOG_MAIN(LOG_WARN,
                 "engine %s:%u took no more: %llu message(s) dropped by the node client in "
                 "the last second, %llu in all",
                 engine.ip.ToString().c_str(), engine.dataPort,
                 static_cast<unsigned long long>(now.dropped - loggedRefused),
                 static_cast<unsigned long long>(g_PerfData.eventsDropped.Get()));
        loggedRefused = now.dropped;
    }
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
    {
        // A send blocked on a stalled engine would otherwise hold the stop for its full
        // time-out, once per device of the sweep.
        std::lock_guard<std::mutex> lk(clientMtx);
        if (client)
            client->Interrupt();
        interrupted.store(true, std::memory_order_release);
    }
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
    if (!client)
        return;
    // The goodbye waits for the engine's last acknowledgement within the drain's bound;
    // what it does not acknowledge is counted as dropped.
    client->Close();
    SyncClientStats();
    std::lock_guard<std::mutex> lk(clientMtx);
    delete client;
    client = nullptr;
}

bool AgentPktupdTask::ProcessDevice(CaptureDevice* device) {
    orv_ring* ring = device->Ring();
    if (!ring)
        return false;
    // While the stop drains, one record a sweep: every send waits at most until the
    // drain's deadline, which the sweep checks.
    const int most = draining ? 1 : kSweepRecords;
    const bool batching = !draining && client;  // neither changes within the loop
    int moved = 0, batched = 0;
    uint64_t movedBytes = 0;  // into the statistics once, after the loop, as batched
    for (orv_ring_buf buf{}; moved < most && orv_ring_read_get(ring, &buf) == 0;) {
        if (buf.size < sizeof(_PktBuf)) {
            LOG_MAIN(LOG_DEBUG, "Error: ring_buf.size (%u) < sizeof(PktBuf) (%u)",
                     static_cast<unsigned>(buf.size), static_cast<unsigned>(sizeof(_PktBuf)));
            orv_ring_read_finish(ring);
            break;
        }
        const auto* record = static_cast<const _PktBuf*>(buf.data);
        // The next records mostly follow this one, written by the capture thread on another
        // processor: the next one's head and the lines a few small records on, on their way
        // while this one is copied (hints only, whatever lies there).
        const auto* next = static_cast<const char*>(buf.data) + buf.size + 8;
        __builtin_prefetch(next);
        __builtin_prefetch(next + kReadAhead);
        __builtin_prefetch(next + kReadAhead + 64);
        // A replay waits for the engine: the record stays in the ring for the next try,
        // and the capture side waits for room in turn. While the stop drains, every send
        // has its own time bound: one by one.
        if (batching && Batch(device, record)) {
            ++batched;
        } else {
            // SendPacket counts its frame and may bring the drops into the statistics: the
            // batched frames before it are counted first.
            g_PerfData.eventsSubmitted.AddOwn(static_cast<uint64_t>(batched));
            batched = 0;
            if (SendPacket(device, record) == kRetry)
                break;
        }
        movedBytes += record->capLen;
        ++moved;
        orv_ring_read_finish(ring);
    }
    if (moved) {
        g_PerfData.processedPackets.AddOwn(static_cast<uint64_t>(moved));
        g_PerfData.processedBytes.AddOwn(movedBytes);
        g_PerfData.eventsSubmitted.AddOwn(static_cast<uint64_t>(batched));
    }
    return moved > 0;
}

namespace {
using google::protobuf::io::CodedOutputStream;

[[gnu::noinline]] unsigned char* PutLongVarint(uint64_t v, unsigned char* p) {
    return CodedOutputStream::WriteVarint64ToArray(v, p);
}

// A varint of up to four bytes unrolled and inlined (microseconds and frame lengths take
// up to three, record numbers four after 2 097 151 frames, two seconds at 1 M frames/s);
// longer ones by the general encoder.
[[gnu::always_inline]] inline unsigned char* PutVarint32(uint32_t v, unsigned char* p) {
    if (v < (1u << 7)) {
        p[0] = static_cast<unsigned char>(v);
        return p + 1;
    }
    if (v < (1u << 14)) {
        p[0] = static_cast<unsigned char>(v | 0x80);
        p[1] = static_cast<unsigned char>(v >> 7);
        return p + 2;
    }
    if (v < (1u << 21)) {
        p[0] = static_cast<unsigned char>(v | 0x80);
        p[1] = static_cast<unsigned char>((v >> 7) | 0x80);
        p[2] = static_cast<unsigned char>(v >> 14);
        return p + 3;
    }
    if (v < (1u << 28)) {
        p[0] = static_cast<unsigned char>(v | 0x80);
        p[1] = static_cast<unsigned char>((v >> 7) | 0x80);
        p[2] = static_cast<unsigned char>((v >> 14) | 0x80);
        p[3] = static_cast<unsigned char>(v >> 21);
        return p + 4;
    }
    return PutLongVarint(v, p);
}

// A time field: widened with sign, so a negative one takes ten bytes.
[[gnu::always_inline]] inline unsigned char* PutTime(int32_t v, unsigned char* p) {
    if (v >= 0)
        return PutVarint32(static_cast<uint32_t>(v), p);
    return PutLongVarint(static_cast<uint64_t>(int64_t{v}), p);
}
}  // namespace

size_t AgentPktupdTask::FrameHead::Encode(const _PktBuf* record, int linkType, uint32_t bytes,
                                          unsigned char* out) {
    return EncodeInline(record, linkType, bytes, out);
}

size_t AgentPktupdTask::FrameHead::EncodeInline(const _PktBuf* record, int linkType, uint32_t bytes,
                                                unsigned char* out) {
    // The wire form of EventPacketFrameV1 with all five fields set, in field-number order:
    // the numbers as varints, the times widened with sign, then pktData's tag and length.
    if (secLen_ == 0 || record->tsSec != secOf_) {
        sec_[0] = (2 << 3) | 0;
        secLen_ = static_cast<size_t>(PutTime(record->tsSec, sec_ + 1) - sec_);
        secOf_ = record->tsSec;
    }
    if (linkLen_ == 0 || linkType != linkOf_) {
        link_[0] = (4 << 3) | 0;
        unsigned char* p = PutVarint32(static_cast<uint32_t>(linkType), link_ + 1);
        *p++ = kPktDataTag;
        linkLen_ = static_cast<size_t>(p - link_);
        linkOf_ = linkType;
    }
    unsigned char* p = out;
    *p++ = (1 << 3) | 0;
    p = PutVarint32(record->id, p);
    // Whole copies of the kept parts: fixed sizes, no call; what lies past their length
    // is overwritten next.
    std::memcpy(p, sec_, sizeof sec_);
    p += secLen_;
    *p++ = (3 << 3) | 0;
    p = PutTime(record->tsUsec, p);
    std::memcpy(p, link_, sizeof link_);
    p += linkLen_;
    p = PutVarint32(bytes, p);
    return static_cast<size_t>(p - out);
}

bool AgentPktupdTask::Batch(CaptureDevice* device, const _PktBuf* record) {
    // Room for the head's scratch as well: the frame's bytes may be fewer than it.
    const uint32_t bytes = std::min(record->capLen, record->len);
    const size_t room = kFrameHeadRoom + bytes;
    unsigned char* out = client->BatchRoom(room);
    if (!out) {
        if (batchPause > 0 || room > kBatchRoom / 4) {
            batchPause -= batchPause > 0;
            return false;
        }
        if (!client->OpenBatch(kPacketFrameType, kBatchRoom)) {
            // The memory bound within reach or a backlog on disk: the client's own way,
            // message by message, for a while.
            batchPause = kBatchPause;
            return false;
        }
        out = client->BatchRoom(room);
    }
    const size_t headSize = frameHead.EncodeInline(record, device->LinkType(), bytes, out);
    CopyFrame(out + headSize, record->data(), bytes);
    client->BatchAdd(headSize + bytes);  // sent once the engine acknowledges it
    return true;
}

int AgentPktupdTask::SendPacket(CaptureDevice* device, const _PktBuf* record) {
    // Only len bytes were stored: a capture length above the wire length must not make
    // the frame reach past its record.
    const uint32_t bytes = std::min(record->capLen, record->len);
    // Encoded by hand rather than through the message class: the same bytes, without a
    // generic size pass and serializer per frame. The frame's bytes go straight from the
    // ring into the client's batch buffer.
    unsigned char head[kFrameHeadRoom];
    const size_t headSize = frameHead.Encode(record, device->LinkType(), bytes, head);
    unsigned char* out = client ? client->Reserve(kPacketFrameType, headSize + bytes) : nullptr;
    if (!out && client && client->WouldWait())
        return kRetry;
    g_PerfData.eventsSubmitted.AddOwn();
    if (!out) {
        // Refused (no connection, no room in time): the client counts it as dropped.
        if (client)
            SyncClientStats();
        else
            g_PerfData.eventsDropped.Add();
        return -1;
    }
    std::memcpy(out, head, headSize);
    std::memcpy(out + headSize, record->data(), bytes);
    client->Commit();  // sent once the engine acknowledges it
    return 0;
}
