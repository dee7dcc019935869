// A capture file given to "pellorn -r": the input is the file. It is replayed through the
// agent's capture device into its ring, and every record is taken off the ring by the
// upload task's own code, as a replay does.
#include <cstdint>
#include <string>

#include "AgentLog.h"
#include "FuzzSupport.h"
#include "pktcap/PcapDevice.h"
#include "pktcap/spc_upload_task.h"
#include "utilif/Logger.h"
#include "utilif/dpcap.h"

namespace {

struct Replay {
    PcapDevice* device;
    AgentPktupdTask* upload;
};

// Called after each stored frame: the record goes straight on, so even a small ring
// never fills and the replay never waits.
void Drain(_PktBuf*, void* user) {
    auto* r = static_cast<Replay*>(user);
    while (r->upload->ProcessDevice(r->device)) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!dpcap_init("libpcap.so.1") && !dpcap_init("libpcap.so"))
        orvfuzz::Fail("libpcap cannot be loaded", "");
    static Logger* log = log_create();
    log_open(log, "/dev/null", halden_orvane::LOG_DEBUG, 0, 0);
    g_logger = log;
    g_bootLogger = log;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = orvfuzz::ScratchDir() + "/replay.pcap";
    orvfuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
    // No engine and no rings of its own: records are taken and counted.
    static AgentPktupdTask upload(nullptr, nullptr, {}, {});
    PcapDevice device(path.c_str(), 0);
    if (!device.Open("", 1 << 20))
        return 0;
    Replay r{&device, &upload};
    device.Capture(Drain, &r);
    Drain(nullptr, &r);
    device.Close();
    return 0;
}
