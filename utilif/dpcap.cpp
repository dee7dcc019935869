#include "utilif/dpcap.h"

#include <mutex>
#include <string>

#include "utilif/DynLib.h"
#include "utilif/Logger.h"

namespace {
std::mutex g_dpcapMtx;
void* g_handle = nullptr;
DpcapApi g_api;
}  // namespace

bool dpcap_init(const char* path) {
    std::lock_guard<std::mutex> lk(g_dpcapMtx);
    if (g_handle)
        return true;
    if (!path || !*path)
        return false;
    std::string error;
    void* h = halden_orvane::DynLib::Open(path, error);
    if (!h) {
        ORV_CORE_LOG(halden_orvane::LOG_ERROR, "dlopen %s failed: %s", path, error.c_str());
        return false;
    }
    DpcapApi api;
    bool ok = true;
#define ORV_DPCAP_BIND(name)                                                                  \
    api.name = reinterpret_cast<decltype(api.name)>(halden_orvane::DynLib::Symbol(h, #name)); \
    if (!api.name) {                                                                          \
        ORV_CORE_LOG(halden_orvane::LOG_ERROR, "%s has no symbol %s", path, #name);           \
        ok = false;                                                                           \
    }
    ORV_DPCAP_FUNCS(ORV_DPCAP_BIND)
#undef ORV_DPCAP_BIND
#define ORV_DPCAP_BIND_OPTIONAL(name) \
    api.name = reinterpret_cast<decltype(api.name)>(halden_orvane::DynLib::Symbol(h, #name));
    ORV_DPCAP_OPTIONAL_FUNCS(ORV_DPCAP_BIND_OPTIONAL)
#undef ORV_DPCAP_BIND_OPTIONAL
    if (!ok) {
        halden_orvane::DynLib::Close(h);
        return false;
    }
    g_api = api;
    g_handle = h;
    return true;
}

void dpcap_term() {
    std::lock_guard<std::mutex> lk(g_dpcapMtx);
    if (!g_handle)
        return;
    g_api = DpcapApi{};
    halden_orvane::DynLib::Close(g_handle);
    g_handle = nullptr;
}

bool dpcap_loaded() {
    std::lock_guard<std::mutex> lk(g_dpcapMtx);
    return g_handle != nullptr;
}

const DpcapApi& dpcap() {
    return g_api;
}
