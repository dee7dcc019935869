#include "pktcap/PcapDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "AgentLog.h"
#include "pktcap/FrameCopy.h"
#include "pktcap/spc_misc_task.h"

using namespace halden_orvane;

namespace {
constexpr int kSnapLen = 65535;
constexpr int kReadTimeoutMs = 500;
constexpr int kSpinLimitUs = 50000;
// Frames handed over per dispatch call on a live device: enough to amortize the call,
// few enough that the loop sees a break and the statistics' second promptly.
constexpr int kLiveBatch = 4096;
// Captured frames counted by the device before they are added to g_PerfData.
constexpr uint64_t kPublishEvery = 1024;
// How far ahead of a frame's bytes StoreFrame prefetches: about seven small frames of a
// kernel block, two or three of a file's average ones.
constexpr int kPrefetchAhead = 1024;

// A live handle with a large kernel buffer and immediate mode off: the kernel hands over
// full blocks of frames (or what the read time-out finds), not frame by frame. The
// buffer is what lets a capture thread that the scheduler holds back lose nothing: the
// configuration's default of 32 MiB holds about 80 ms of small frames at 3 M frames/s
// (the library's own 2 MiB, about 5 ms).
// A protocol other than 0 (every frame) binds the handle to that link protocol only.
pcap_t* OpenLive(const char* id, int bufferBytes, int protocol, char* errbuf) {
    const auto& pcap = dpcap();
    pcap_t* h = pcap.pcap_create(id, errbuf);
    if (!h)
        return nullptr;
    if (protocol != 0)
        pcap.pcap_set_protocol_linux(h, protocol);
    pcap.pcap_set_snaplen(h, kSnapLen);
    pcap.pcap_set_promisc(h, 1);
    pcap.pcap_set_timeout(h, kReadTimeoutMs);
    pcap.pcap_set_immediate_mode(h, 0);
    if (bufferBytes > 0)
        pcap.pcap_set_buffer_size(h, bufferBytes);
    const int rc = pcap.pcap_activate(h);
    if (rc < 0) {
        // Warnings (rc > 0) leave a working handle; errors name themselves in the handle.
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", pcap.pcap_geterr(h));
        pcap.pcap_close(h);
        return nullptr;
    }
    return h;
}

// Drops of every device share one line a second: at high rates a line per frame would
// fill the disk and slow the capture further.
OncePerSecond g_dropLog;

void LogDrops() {
    LOG_MAIN(LOG_WARN, "buffer full, drop packet, %llu packet(s) dropped so far",
             static_cast<unsigned long long>(g_PerfData.droppedPackets.Get()));
}
}  // namespace

PcapDevice::PcapDevice(const MonIf& mon, int kernelBufferBytes, FanoutGroup* group)
    : CaptureDevice(mon),
      live(true),
      replayDelay(0),
      kernelBuffer(kernelBufferBytes),
      fanout(group) {}

PcapDevice::PcapDevice(const char* source, int delay) : live(false), replayDelay(delay) {
    monIf.id = source ? source : "";
    monIf.name = monIf.id;
}

PcapDevice::~PcapDevice() {
    InternalClose();
}

int PcapDevice::WaitHandle() {
    return handle ? dpcap().pcap_get_selectable_fd(handle) : -1;
}

bool PcapDevice::InternalOpen(const char* filter) {
    const auto& pcap = dpcap();
    LOG_BOOT(LOG_INFO, "pcap_open(%s)", monIf.name.c_str());
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    InternalClose();
    broken = false;
    // The group's first handle captures as a lone one until the others have joined.
    const bool member = fanout && fanout->HasLead();
    pcap_t* h =
        live ? OpenLive(monIf.id.c_str(), kernelBuffer, fanout ? fanout->NextProtocol() : 0, errbuf)
             : pcap.pcap_open_offline(monIf.id.c_str(), errbuf);  // "-" is stdin
    if (!h) {
        LOG_MAIN(LOG_ERROR, "Failed: pcap_open(), error: %s", errbuf);
        return false;
    }
    if (member) {
        // The filter follows once every socket of the interface has joined the group.
        if (!fanout->Join(h, errbuf)) {
            LOG_MAIN(LOG_ERROR, "Failed: capture group on %s: %s", monIf.name.c_str(), errbuf);
            pcap.pcap_close(h);
            return false;
        }
    } else if (filter && *filter) {
        // The netmask only matters to "broadcast" terms, which the agent's filters lack.
        if (pcap.pcap_compile(h, &program, filter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
            LOG_MAIN(LOG_ERROR, "Failed: pcap_compile filter: %s, error: %s", filter,
                     pcap.pcap_geterr(h));
            pcap.pcap_close(h);
            return false;
        }
        hasProgram = true;
        if (pcap.pcap_setfilter(h, &program) != 0) {
            LOG_MAIN(LOG_ERROR, "Failed: set pcap fileter: %s, error: %s", filter,
                     pcap.pcap_geterr(h));
            pcap.pcap_close(h);
            FreeProgram();
            return false;
        }
    }
    if (fanout && !member)
        fanout->Lead(h);
    linkType = pcap.pcap_datalink(h);
    handle = h;
    lastKernelDrops = 0;
    // A capture file is read by the block reader where it takes the file; the handle
    // then only describes it. The compiled filter is kept for that reader.
    if (live || !file.Open(monIf.id.c_str(), linkType))
        FreeProgram();
    LOG_BOOT(LOG_INFO, "Succeed!");
    return true;
}

void PcapDevice::InternalCapture() {
    if (!handle)
        return;
    const auto& pcap = dpcap();
    int rc = 0;
    if (live) {
        // Dispatch rather than one endless loop: the read time-out hands control back
        // regularly, so libpcap's drop count reaches the statistics even when idle.
        while (!broken) {
            // Between batches the upload thread has usually emptied the ring: the next
            // batch then goes to its start, which keeps the ring's resident pages few.
            orv_ring_write_rewind(ring);
            rc = pcap.pcap_dispatch(handle, kLiveBatch, Store, reinterpret_cast<u_char*>(this));
            if (rc < 0)
                break;
            if (rc > 0 && batchCallback)
                batchCallback(user);
            PublishCounts();
            const long now = static_cast<long>(time(nullptr));
            if (now != statsSecond) {
                statsSecond = now;
                UpdateKernelDrops();
            }
        }
        UpdateKernelDrops();
        if (broken)
            rc = -2;
    } else if (file.IsOpen()) {
        rc = ReadFile();
    } else {
        while ((rc = pcap.pcap_dispatch(handle, replayDelay != 0 ? 1 : -1, Store,
                                        reinterpret_cast<u_char*>(this))) > 0) {
            if (replayDelay > 0)
                ReplayWait();
        }
    }
    PublishCounts();
    if (rc == -1)
        LOG_BOOT(LOG_ERROR, "ERROR: pcap_loop(), Info:%s",
                 file.IsOpen() ? file.Error().c_str() : pcap.pcap_geterr(handle));
    // The total the capture ended with, when the last drops came after the last line.
    if (dropsUnlogged) {
        dropsUnlogged = false;
        LogDrops();
    }
}

int PcapDevice::ReadFile() {
    const auto& pcap = dpcap();
    pcap_pkthdr hdr;
    const u_char* data = nullptr;
    int rc = 0;
    while (!broken && (rc = file.Next(&hdr, &data)) > 0) {
        // The library filters a file's frames with the same program in the same way.
        if (hasProgram && pcap.pcap_offline_filter(&program, &hdr, data) == 0)
            continue;
        StoreFrame(&hdr, data);
        if (replayDelay > 0)
            ReplayWait();
    }
    return broken ? -2 : rc;
}

void PcapDevice::FreeProgram() {
    if (hasProgram)
        dpcap().pcap_freecode(&program);
    hasProgram = false;
}

void PcapDevice::InternalBreak() {
    broken = true;
    // The capture thread may be closing the handle after its loop ended.
    std::lock_guard<std::mutex> lk(handleMtx);
    if (handle)
        dpcap().pcap_breakloop(handle);
}

void PcapDevice::InternalClose() {
    file.Close();
    FreeProgram();
    std::lock_guard<std::mutex> lk(handleMtx);
    if (handle) {
        dpcap().pcap_close(handle);
        handle = nullptr;
    }
}

void PcapDevice::ReplayWait() {
    // Frames stay uncounted no longer than a frame's wait.
    PublishCounts();
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::microseconds(replayDelay);
    if (replayDelay <= kSpinLimitUs) {
        while (Clock::now() < until) {
        }
        return;
    }
    // Sleep in short steps so that Break ends a long delay promptly.
    while (!broken) {
        const auto now = Clock::now();
        if (now >= until)
            break;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
}

void PcapDevice::UpdateKernelDrops() {
    if (!live || !handle)
        return;
    pcap_stat st{};
    if (dpcap().pcap_stats(handle, &st) != 0)
        return;
    // The count is 32 bits wide; unsigned subtraction survives its wrap.
    g_PerfData.kernelDropped.Add(static_cast<unsigned int>(st.ps_drop - lastKernelDrops));
    lastKernelDrops = st.ps_drop;
}

void PcapDevice::PublishCounts() {
    if (pendingPackets == 0)
        return;
    g_PerfData.capturedPackets.Add(pendingPackets);
    g_PerfData.capturedBytes.Add(pendingBytes);
    pendingPackets = pendingBytes = 0;
}

void PcapDevice::Store(u_char* self, const pcap_pkthdr* h, const u_char* bytes) {
    reinterpret_cast<PcapDevice*>(self)->StoreFrame(h, bytes);
}

void PcapDevice::StoreFrame(const pcap_pkthdr* h, const u_char* bytes) {
    if (h->ts.tv_sec == 0)
        LOG_MAIN(LOG_WARN, "packet time error, zero found");
    const uint32_t len = std::min(h->len, h->caplen);
    // Counted here and added to the shared counters in batches: another capture thread
    // may add to them at the same time, and a locked addition per frame would cost more
    // than the frame's copy.
    ++pendingPackets;
    pendingBytes += len;
    if (pendingPackets >= kPublishEvery)
        PublishCounts();

    const uint64_t size = uint64_t{len} + 33;
    void* slot = orv_ring_write_alloc(ring, size, 8);
    if (!slot && !live && size <= orv_ring_max_record(ring)) {
        // A replayed file is not live traffic: wait for the upload thread to make room
        // rather than lose a frame the engine could have taken. A record that no room
        // could ever take is dropped at once, or the replay would hang.
        for (int spins = 0; !slot && !broken; ++spins) {
            if (spins < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            slot = orv_ring_write_alloc(ring, size, 8);
        }
    }
    if (!slot) {
        g_PerfData.droppedPackets.Add();
        dropsUnlogged = !g_dropLog.Due();
        if (!dropsUnlogged)
            LogDrops();
        return;
    }
    // The frames that follow lie one after another in the kernel's block (or the file's),
    // written there by another processor: on their way while this one is copied (hints
    // only, whatever lies there).
    __builtin_prefetch(bytes + kPrefetchAhead);
    __builtin_prefetch(bytes + kPrefetchAhead + 64);
    __builtin_prefetch(bytes + kPrefetchAhead + 128);
    auto* rec = static_cast<_PktBuf*>(slot);
    rec->monIf = &monIf;
    rec->tsSec = static_cast<int32_t>(h->ts.tv_sec);
    rec->tsUsec = static_cast<int32_t>(h->ts.tv_usec);
    rec->capLen = h->caplen;
    rec->len = len;
    CopyFrame(rec->data(), bytes, len);
    rec->data()[len] = 0;
    orv_ring_write_finish(ring);
    if (callback)
        callback(rec, user);
}
