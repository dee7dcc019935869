// Task "PacketUpload" (g_PktupdTask): drains the rings of all capture devices and sends every
// record to the engine node as an EventPacketFrameV1 message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/NodeInfo.h"
#include "pktcap/CaptureDevice.h"
#include "pktcap/CaptureRings.h"
#include "utilif/NodeClient.h"
#include "utilif/TaskManager.h"

class AgentPktupdTask : public halden_orvane::Task {
  public:
    // Message type of a serialized EventPacketFrameV1 on the node client.
    static constexpr unsigned char kPacketFrameType = 128;
    // SendPacket's result when the client asks to try the record again later.
    static constexpr int kRetry = -2;

    // Drains the devices of rings (none when null; it must outlive the task) toward the
    // engine node, announcing itself with the local node's SSID.
    AgentPktupdTask(halden_orvane::TaskManager* manager, const CaptureRings* rings,
                    const halden_orvane::NODE_INFO& local,
                    const halden_orvane::MGMT_NODE_INFO& engine);
    ~AgentPktupdTask() override;

    // Creates the node client for the engine node (Prepare, unless called since the last
    // Init).
    bool Init() override;
    // Creates the node client and opens its disk spool, whose first sequence reservation
    // is synced to disk here. The start calls it before any capture device opens: the
    // kernel queues a device's frames from its opening on and drops them once its buffer
    // is full, and a synced write on a busy disk can take seconds.
    void Prepare();
    // Sweeps the rings until they stay idle, flushes the client, waits up to 3 s; repeats.
    // Once stopped, drains what the capture loops stored before they ended (see Drain).
    void Run() override;
    void Stop() override;
    // Codes 0 and 4096 wake the upload loop; others are ignored.
    void OnEvent(unsigned int code, long long a, long long b) override;
    void Term() override;

    // Records a sweep moves from each device at most: rounds of many frames cost less
    // each, and every device still gets its turn after so many of another's.
    static constexpr int kSweepRecords = 64;
    // Moves up to kSweepRecords records of the device's ring to the client (one while the
    // stop drains); false when none moved.
    bool ProcessDevice(CaptureDevice* device);
    // Sends one record as a packet frame; the client's result, -1 when it could not be
    // serialized, or kRetry when a waiting client had no room yet.
    int SendPacket(CaptureDevice* device, const _PktBuf* record);

    // The largest head a FrameHead encodes, and the room it may write to (the bytes past
    // the head are scratch, overwritten by the frame's bytes that follow it).
    static constexpr size_t kMaxFrameHead = 40;
    static constexpr size_t kFrameHeadRoom = kMaxFrameHead + 16;

    // Encodes the serialized EventPacketFrameV1 of a record up to its pktData bytes (the
    // four numbers, then pktData's tag and length bytes); the message is that head
    // followed by the frame's first bytes bytes. The encoded seconds and link type, which
    // rarely change from one frame to the next, are kept from the last call.
    class FrameHead {
      public:
        // Writes the head into out, which has kFrameHeadRoom bytes; its size.
        size_t Encode(const _PktBuf* record, int linkType, uint32_t bytes, unsigned char* out);

      private:
        friend class AgentPktupdTask;
        // Encode, inlined into the batching loop.
        [[gnu::always_inline]] inline size_t EncodeInline(const _PktBuf* record, int linkType,
                                                          uint32_t bytes, unsigned char* out);

        // Field 2 with its tag, and fields 4 and 5's tags around field 4, as encoded.
        unsigned char sec_[16] = {};
        unsigned char link_[16] = {};
        size_t secLen_ = 0, linkLen_ = 0;
        int32_t secOf_ = 0;
        int linkOf_ = 0;
    };

    halden_orvane::NodeClient* Client() const { return client; }
    // Sweeps made since the task was created (each moves at most kSweepRecords records per
    // device).
    uint64_t Sweeps() const { return sweeps.load(std::memory_order_relaxed); }

    // How the client holds frames the engine has not taken; set before the task starts.
    struct Delivery {
        std::string spoolDir;  // disk spool ("": none)
        int spoolMiB = 0;      // its bound (0: none)
        int probeMs = 0;       // between connection attempts (0: 2000)
        bool wait = false;     // wait for the engine instead of spooling (a replay)
        int memoryBytes = 0;   // held in memory (0: the client's 16 MiB)
    } delivery;

  private:
    // The devices to drain, in creation order.
    void GetDevices(std::vector<CaptureDevice*>& devices) const;
    // True once no capture loop can store another record.
    bool CapturesEnded() const;
    // One sweep: up to kSweepRecords records of each device to the client; true when any
    // moved.
    bool Sweep(const std::vector<CaptureDevice*>& devices);
    // Waits (bounded) for the capture loops to end, empties every ring into the client
    // and flushes it; what the time bound leaves is counted as dropped.
    void Drain();
    // Takes one record off the device's ring without sending it, counted as dropped.
    bool DiscardRecord(CaptureDevice* device);
    // Adds what the client delivered or dropped since the last call to the statistics:
    // a frame counts as sent once the engine has it, as dropped when the client refused
    // or lost it.
    void SyncClientStats();

    const CaptureRings* const rings;
    const std::string localSsid;
    const halden_orvane::MGMT_NODE_INFO engine;
    std::atomic<uint64_t> sweeps{0};
    std::mutex wakeMtx;
    std::condition_variable wakeCv;
    bool woken = false;
    // Guards the client pointer against Stop (another thread) while Term deletes it.
    std::mutex clientMtx;
    halden_orvane::NodeClient* client = nullptr;
    halden_orvane::NodeClient::Stats seen;  // client figures already in the statistics
    // While the stop drains the rings: sends wait at most until drainUntil.
    bool draining = false;
    std::atomic<bool> interrupted{false};  // Stop has interrupted the client
    std::chrono::steady_clock::time_point drainUntil;
    uint64_t loggedRefused = 0;  // client drops already logged
    bool prepared = false;       // Prepare made the client that the next Init keeps
    FrameHead frameHead;
    // Frames to send one by one before the next try at a batch, after the client would
    // not open one (0 again each round).
    int batchPause = 0;
    // Queues the record into the client's open batch, opening one when needed (the caller
    // counts it as submitted); false when it must go through SendPacket.
    [[gnu::always_inline]] inline bool Batch(CaptureDevice* device, const _PktBuf* record);
};
