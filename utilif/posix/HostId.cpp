#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "utilif/HostId.h"

namespace halden_orvane {

namespace {

std::string Md5Hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string FirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (in)
        std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
        line.pop_back();
    return line;
}

std::string FirstHardwareAddress() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string mac;
    for (struct ifaddrs* a = list; a && mac.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        auto* ll = reinterpret_cast<struct sockaddr_ll*>(a->ifa_addr);
        char buf[3 * 8 + 1] = {};
        for (int i = 0; i < ll->sll_halen && i < 8; ++i)
            snprintf(buf + 3 * i, 4, i ? ":%02x" : "%02x", ll->sll_addr[i]);
        mac = buf;
    }
    freeifaddrs(list);
    return mac;
}

}  // namespace

std::string GetSsidFrom(const char* const* machineIdFiles, int count) {
    for (int i = 0; i < count; ++i) {
        std::string id = FirstLine(machineIdFiles[i]);
        if (!id.empty())
            return Md5Hex("orvane-host:" + id);
    }
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return Md5Hex(std::string("orvane-host:") + host + "/" + FirstHardwareAddress());
}

std::string GetSsid() {
    static const char* const kFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return GetSsidFrom(kFiles, 2);
}

}  // namespace halden_orvane
