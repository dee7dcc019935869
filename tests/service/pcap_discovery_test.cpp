// Finding libpcap and the loopback device on this host.
#include <dlfcn.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "AgentLog.h"
#include "AgentRoot.h"
#include "platform/PcapDiscovery.h"

namespace {

bool IsLoopback(const std::string& name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool lo = ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_LOOPBACK);
    close(fd);
    return lo;
}

// The boot logger writes to a file of the test; the agent's loggers are not open here.
class PcapDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logPath_ = tmp_.Dir() + "/boot.log";
        g_bootLogger = log_create();
        ASSERT_EQ(log_open(g_bootLogger, logPath_.c_str(), halden_orvane::LOG_INFO, 0, 0), 0);
    }
    void TearDown() override {
        log_destroy(g_bootLogger);
        g_bootLogger = nullptr;
        unsetenv("ORV_PCAP_LIBRARY");
    }
    std::string Log() const { return tmp_.ReadFile("boot.log"); }

    orvtest::AgentRoot tmp_{{}};
    std::string logPath_;
};

TEST_F(PcapDiscoveryTest, LoopbackIsTheSystemsLoopbackInterface) {
    std::string lo = npcap_loopback();
    ASSERT_FALSE(lo.empty());
    EXPECT_TRUE(IsLoopback(lo)) << lo;
    EXPECT_NE(if_nametoindex(lo.c_str()), 0u);
}

TEST_F(PcapDiscoveryTest, FindsALoadableRuntimeLibraryAndLogsItsPath) {
    std::string path = npcap_find();
    ASSERT_FALSE(path.empty()) << Log();
    EXPECT_EQ(path[0], '/') << path;
    EXPECT_EQ(AppGetPcapPath(), path);
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "pcap_lib_version"), nullptr);
    dlclose(h);
    // Installed systems carry only the runtime name; the development link is the last resort.
    EXPECT_NE(std::filesystem::path(path).filename(), "libpcap.so") << path;
    EXPECT_NE(Log().find("try load libpcap, path: " + path), std::string::npos) << Log();
    EXPECT_EQ(Log().find("can not found loopback interface"), std::string::npos) << Log();
}

TEST_F(PcapDiscoveryTest, EnvironmentNamesTheLibraryToUse) {
    setenv("ORV_PCAP_LIBRARY", "/opt/pcap/libpcap.so.1", 1);
    EXPECT_EQ(npcap_find(), "/opt/pcap/libpcap.so.1");
    EXPECT_NE(Log().find("path: /opt/pcap/libpcap.so.1"), std::string::npos) << Log();
}

// Set but empty is not a path: the search runs as if the variable were unset.
TEST_F(PcapDiscoveryTest, EmptyEnvironmentValueIsUnset) {
    setenv("ORV_PCAP_LIBRARY", "", 1);
    std::string path = npcap_find();
    ASSERT_FALSE(path.empty()) << Log();
    EXPECT_EQ(path[0], '/') << path;
    EXPECT_EQ(Log().find("ORV_PCAP_LIBRARY"), std::string::npos) << Log();
    EXPECT_NE(Log().find("try load libpcap, path: " + path), std::string::npos) << Log();
}

}  // namespace
