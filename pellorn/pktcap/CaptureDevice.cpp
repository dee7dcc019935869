#include "pktcap/CaptureDevice.h"

#include "utilif/Logger.h"

using namespace halden_orvane;

CaptureDevice::~CaptureDevice() {
    orv_ring_destroy(ring);
    ring = nullptr;
}

bool CaptureDevice::Open(const char* filter, uint64_t bufferSize) {
    return InternalOpen(filter) && AllocBuffer(bufferSize);
}

bool CaptureDevice::AllocBuffer(uint64_t size) {
    orv_ring_destroy(ring);
    ring = orv_ring_init(size);
    if (!ring) {
        ORV_CORE_LOG(LOG_INFO, "failed allocating ring packet buffer for %s", monIf.name.c_str());
        return false;
    }
    return true;
}

void CaptureDevice::Capture(PktCallback cb, void* arg, BatchCallback batchDone) {
    callback = cb;
    batchCallback = batchDone;
    user = arg;
    InternalCapture();
}

void CaptureDevice::Close() {
    callback = nullptr;
    batchCallback = nullptr;
    user = nullptr;
    orv_ring_destroy(ring);
    ring = nullptr;
    InternalClose();
}
