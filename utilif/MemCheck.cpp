#include "utilif/MemCheck.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "utilif/FdIo.h"
#include "utilif/Logger.h"

namespace {

// Every internal block carries this header; mode 2 adds a guard word after the data.
struct alignas(16) BlockHeader {
    BlockHeader* prev;
    BlockHeader* next;
    size_t size;
    uint32_t magic;
    uint32_t mode;
};
constexpr uint32_t kMagic = 0x4f52564d;  // "ORVM"
constexpr uint64_t kGuard = 0xfdfdfdfdfdfdfdfdull;

std::atomic<int> g_mode{0};
std::mutex g_mtx;
BlockHeader g_live{&g_live, &g_live, 0, kMagic, 0};
size_t g_liveBytes = 0, g_liveBlocks = 0, g_peakBytes = 0;
unsigned long long g_totalAllocs = 0;

[[noreturn]] void Overrun(const BlockHeader* h) {
    static const char msg[] = "memory checker: overrun of an internal block detected\n";
    constexpr int kStandardError = 2;
    halden_orvane::WriteFully(kStandardError, msg, sizeof msg - 1);
    (void)h;
    // The documented behaviour of mode 2: an overflow ends the process as a segmentation fault.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    abort();
}

bool GuardIntact(const BlockHeader* h) {
    uint64_t g;
    memcpy(&g, reinterpret_cast<const char*>(h + 1) + h->size, sizeof g);
    return g == kGuard;
}

}  // namespace

void usap_set_mode(int mode) {
    g_mode.store(mode < 0 || mode > 2 ? 0 : mode);
}
int usap_get_mode() {
    return g_mode.load();
}

void* usap_malloc_internal(size_t size) {
    int mode = g_mode.load(std::memory_order_relaxed);
    size_t extra = mode == 2 ? sizeof(kGuard) : 0;
    auto* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size + extra));
    if (!h)
        return nullptr;
    h->size = size;
    h->magic = kMagic;
    h->mode = static_cast<uint32_t>(mode);
    if (mode == 2)
        memcpy(reinterpret_cast<char*>(h + 1) + size, &kGuard, sizeof kGuard);
    if (mode != 0) {
        std::lock_guard<std::mutex> lk(g_mtx);
        h->next = g_live.next;
        h->prev = &g_live;
        g_live.next->prev = h;
        g_live.next = h;
        g_liveBytes += size;
        ++g_liveBlocks;
        ++g_totalAllocs;
        if (g_liveBytes > g_peakBytes)
            g_peakBytes = g_liveBytes;
    } else {
        h->next = h->prev = nullptr;
    }
    return h + 1;
}

void usap_free_internal(void* p) {
    if (!p)
        return;
    BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
    if (h->magic != kMagic)
        Overrun(h);
    if (h->mode == 2 && !GuardIntact(h))
        Overrun(h);
    if (h->mode != 0) {
        std::lock_guard<std::mutex> lk(g_mtx);
        h->prev->next = h->next;
        h->next->prev = h->prev;
        g_liveBytes -= h->size;
        --g_liveBlocks;
    }
    h->magic = 0;
    free(h);
}

void usap_check() {
    int mode = g_mode.load();
    if (mode == 0)
        return;
    size_t bytes, blocks, peak;
    unsigned long long total;
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        for (BlockHeader* h = g_live.next; h != &g_live; h = h->next)
            if (h->mode == 2 && !GuardIntact(h))
                Overrun(h);
        bytes = g_liveBytes;
        blocks = g_liveBlocks;
        peak = g_peakBytes;
        total = g_totalAllocs;
    }
    ORV_CORE_LOG(halden_orvane::LOG_ALWAYS,
                 "memory usage: %zu bytes in %zu blocks, peak %zu bytes, %llu allocations", bytes,
                 blocks, peak, total);
}
