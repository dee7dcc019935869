// Capture device on a libpcap handle: a live interface, a capture file, or standard
// input ("-"). Every pcap call goes through dpcap().
#pragma once

#include <atomic>
#include <mutex>

#include "pktcap/CaptureDevice.h"
#include "pktcap/FanoutGroup.h"
#include "pktcap/PcapFileReader.h"
#include "utilif/dpcap.h"

class PcapDevice : public CaptureDevice {
  public:
    // Live capture on the interface, with a kernel capture buffer of kernelBufferBytes
    // (0: the library's own size). With a group, the interface's first handle captures
    // alone with the filter; the others join the group at the open and capture nothing
    // until the group's Arm installs the filter on every handle.
    PcapDevice(const MonIf& monIf, int kernelBufferBytes, FanoutGroup* group = nullptr);
    // Replay of a capture file (or "-" for standard input), waiting delay microseconds
    // after each frame; 0 replays as fast as the ring is drained.
    PcapDevice(const char* source, int delay);
    ~PcapDevice() override;

    // The handle's selectable descriptor, -1 when closed.
    int WaitHandle() override;
    bool Paced() const override { return !live && replayDelay > 0; }
    bool IsLive() const { return live; }

  protected:
    bool InternalOpen(const char* filter) override;
    void InternalCapture() override;
    void InternalBreak() override;
    void InternalClose() override;

  private:
    static void Store(u_char* self, const pcap_pkthdr* h, const u_char* bytes);
    void StoreFrame(const pcap_pkthdr* h, const u_char* bytes);
    // Adds the growth of libpcap's own drop count to the statistics (live only).
    void UpdateKernelDrops();
    void ReplayWait();
    // Replays the file through the block reader: 0 at its end, -2 on a break, -1 on a
    // damaged file.
    int ReadFile();
    void FreeProgram();
    // Adds the frames counted since the last call to g_PerfData's captured counters.
    void PublishCounts();

    bool live;
    int replayDelay;
    int kernelBuffer = 0;
    FanoutGroup* fanout = nullptr;
    pcap_t* handle = nullptr;
    std::mutex handleMtx;  // the handle's close against a Break from another thread
    PcapFileReader file;
    bpf_program program{};
    bool hasProgram = false;
    uint64_t pendingPackets = 0;
    uint64_t pendingBytes = 0;
    std::atomic<bool> broken{false};
    unsigned int lastKernelDrops = 0;
    long statsSecond = 0;
    bool dropsUnlogged = false;  // drops after the last drop line (capture thread only)
};
