// Shared set-up of the capture-control tests. Each test program runs from its own
// temporary installation root (the agent derives {app} from its executable), so its
// configuration and logs never meet those of another test program.
#pragma once

#include <string>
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

}  // namespace pktcap_ctl
