// orv-replay-road FILE HOST PORT FRAMES: replays FILE as fast as the road takes it through a
// PcapDevice and its capture task, its ring, the upload task and the node client to an engine at
// HOST:PORT, then prints the counters as JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pellorn.h"
#include "pktcap/PcapDevice.h"
#include "pktcap/spc_capture_task.h"
#include "pktcap/spc_misc_task.h"
#include "pktcap/spc_pktcap.h"
#include "pktcap/spc_upload_task.h"
#include "utilif/TaskManager.h"
#include "utilif/dpcap.h"

namespace {
class BenchUploadTask : public AgentPktupdTask {
  public:
    using AgentPktupdTask::AgentPktupdTask;
    CaptureDevice* device = nullptr;

  protected:
    void GetDevices(std::vector<CaptureDevice*>& out) override { out.assign(1, device); }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s FILE HOST PORT FRAMES\n", argv[0]);
        return 2;
    }
    if (!dpcap_init("libpcap.so.1") && !dpcap_init("libpcap.so"))
        return 1;
    g_LocalNodeInfo.ssid = "bench";
    g_EngineNodeInfo.ip = halden_orvane::IpAddress(argv[2]);
    g_EngineNodeInfo.dataPort = static_cast<unsigned>(atoi(argv[3]));
    g_EngineNodeInfo.dataChan = 1;
    const auto start = std::chrono::steady_clock::now();
    {
        halden_orvane::TaskManager mgr;
        auto* upload = new BenchUploadTask(&mgr);
        auto* device = new PcapDevice(argv[1], 0);
        // The agent's 32 MiB for one device.
        if (!device->Open("", 32u << 20))
            return 1;
        upload->device = device;
        g_PktupdTask = upload;
        new AgentPktcapTask(device, false, &mgr);
        if (!mgr.Start())
            return 1;
        const uint64_t frames = strtoull(argv[4], nullptr, 10);
        while (g_PerfData.processedPackets.Get() < frames)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mgr.Stop(5);
        g_PktupdTask = nullptr;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const PERF_VALUES p = g_PerfData.Load();
    printf("{\"seconds\":%.3f,\"captured\":%llu,\"dropped\":%llu,\"sent\":%llu}\n", secs,
           static_cast<unsigned long long>(p.capturedPackets),
           static_cast<unsigned long long>(p.droppedPackets),
           static_cast<unsigned long long>(p.eventsSent));
    return 0;
}
