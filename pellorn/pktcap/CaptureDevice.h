// A capture source with its packet ring: the capture thread runs Capture, which
// stores every frame as one _PktBuf record; the upload thread drains the ring.
#pragma once

#include <cstdint>

#include "platform/MonIf.h"
#include "utilif/PacketRing.h"

// A ring record: 32-byte header, then len frame bytes and one zero byte.
struct _PktBuf {
    uint32_t id;      // left as the ring delivers it (its running record number)
    int32_t tsSec;    // capture time, seconds
    int32_t tsUsec;   // capture time, microseconds
    uint32_t capLen;  // bytes captured
    uint32_t len;     // bytes stored: the smaller of the wire length and capLen
    uint32_t reserved;
    const MonIf* monIf;  // the device's interface record

    // The frame bytes that follow the header.
    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};
static_assert(sizeof(_PktBuf) == 32, "ring record header is 32 bytes");

using PktCallback = void (*)(_PktBuf*, void*);
using BatchCallback = void (*)(void*);

class CaptureDevice {
  public:
    CaptureDevice() = default;
    explicit CaptureDevice(const MonIf& monIf) : monIf(monIf) {}
    virtual ~CaptureDevice();
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    // Selectable handle to wait on for frames; -1 when there is none.
    virtual int WaitHandle() { return -1; }
    // True for a replay that waits after each frame.
    virtual bool Paced() const { return false; }

    // InternalOpen(filter), then AllocBuffer(bufferSize).
    bool Open(const char* filter, uint64_t bufferSize);
    // Creates the ring of size bytes; false (logged) when it cannot be allocated.
    bool AllocBuffer(uint64_t size);
    // Stores callback and user, then captures until the source ends or Break is called.
    // A live device calls batchDone (when given) with user after each batch of frames
    // the kernel handed over, once their records are in the ring.
    void Capture(PktCallback callback, void* user, BatchCallback batchDone = nullptr);
    // Ends a running Capture; safe from another thread.
    void Break() { InternalBreak(); }
    // Forgets the callback, destroys the ring and closes the source.
    void Close();
    // Closes the source alone, once its capture has ended: the ring stays for the upload
    // thread. Closing a live handle can take a while; each capture thread does its own.
    void CloseSource() { InternalClose(); }

    orv_ring* Ring() const { return ring; }
    const MonIf& Interface() const { return monIf; }
    int LinkType() const { return linkType; }

  protected:
    virtual bool InternalOpen(const char* filter) = 0;
    virtual void InternalCapture() = 0;
    virtual void InternalBreak() = 0;
    virtual void InternalClose() = 0;

    orv_ring* ring = nullptr;
    PktCallback callback = nullptr;
    BatchCallback batchCallback = nullptr;
    void* user = nullptr;
    MonIf monIf;
    int active = 1;
    int linkType = 0;
};
