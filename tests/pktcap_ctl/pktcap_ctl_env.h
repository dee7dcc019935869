// Shared set-up of the capture-control tests. Each test program runs from its own
// temporary installation root (the agent derives {app} from its executable), so its
// configuration and logs never meet those of another test program.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pktcap_ctl {

// Loads the libpcap the agent would find, through dpcap; false when there is none.
bool LoadPcap();

// The installation root of this run: configuration in {app}/etc, the agent's loggers
// writing to {app}/test.log.
class Root {
  public:
    static const std::string& Dir();
    // Empties the configuration, the endpoint file and the log.
    static void Reset();
    static void Set(const char* section, const char* key, const std::string& value);
    // Writes {app}/etc/monit_endpoint.json.
    static void WriteEndpoints(const std::string& json);
    // Everything logged since the last Reset.
    static std::string Log();
};

// The filter compiles for an Ethernet link; on failure error holds libpcap's reason.
bool CompilesWithLibpcap(const std::string& filter, std::string* error = nullptr);

}  // namespace pktcap_ctl

namespace pktcap_ctl {

// Moves this process into a network namespace of its own with loopback up, so that
// live captures and made-up interfaces touch nothing of the host. Call before any
// thread is started. False (why says the reason) when not root or not possible.
bool EnterPrivateNetns(std::string* why);

// Sets up the configuration of a capture start: an engine at engine ("addr:port"),
// capture source "monitor by configuration" with the interfaces ifs.
void ConfigureStart(const std::string& engine, const std::vector<std::string>& ifs);

using Frames = std::vector<std::string>;

// Frame bytes of a pcap file (possibly still being written: a torn last record is left out).
Frames PcapFrames(const std::string& path);

// Starts args (args[0] found on the PATH) with standard output into out and standard
// error into err; the child's pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err);

// Polls pred every 10 ms for at most seconds; the bound only keeps a broken run finite.
template <typename Pred>
bool WaitFor(Pred pred, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Frames ifname has received, from this network namespace's own table (/sys shows the
// namespace that mounted it).
uint64_t RxPackets(const std::string& ifname);

// Live captures in a network namespace of the test program's own: a fixture's
// SetUpTestSuite calls Prepare with the shell command that makes its links; each test
// starts from an empty root and ends with the capture stopped.
class NetnsTest : public testing::Test {
  protected:
    static void Prepare(const char* links);
    void SetUp() override;
    void TearDown() override;

  private:
    static inline bool ok_ = false;
    static inline std::string why_;
};

}  // namespace pktcap_ctl
