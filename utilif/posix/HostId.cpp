#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "utilif/Digest.h"
#include "utilif/HostId.h"
#include "utilif/NetIf.h"

namespace halden_orvane {

namespace {

std::string FirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (in)
        std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
        line.pop_back();
    return line;
}

// The first hardware address of an interface other than loopback, as "xx:xx:...".
std::string FirstHardwareAddress() {
    NetIfList list;
    if (!NetIf::Get(list, true))
        return {};
    for (const NetIf& n : list) {
        if (n.loopback || n.hwAddress.empty())
            continue;
        char buf[3 * 8 + 1] = {};
        for (size_t i = 0; i < n.hwAddress.size() && i < 8; ++i)
            snprintf(buf + 3 * i, 4, i ? ":%02x" : "%02x", n.hwAddress[i]);
        return buf;
    }
    return {};
}

}  // namespace

std::string GetSsidFrom(const char* const* machineIdFiles, int count) {
    for (int i = 0; i < count; ++i) {
        std::string id = FirstLine(machineIdFiles[i]);
        if (!id.empty())
            return Digest::Md5Hex("orvane-host:" + id);
    }
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return Digest::Md5Hex(std::string("orvane-host:") + host + "/" + FirstHardwareAddress());
}

std::string GetSsid() {
    static const char* const kFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return GetSsidFrom(kFiles, 2);
}

}  // namespace halden_orvane
