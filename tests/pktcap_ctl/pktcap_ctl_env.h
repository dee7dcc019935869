// Shared set-up of the capture-control tests. Each test program runs from its own
// temporary installation root (the agent derives {app} from its executable), so its
// configuration and logs never meet those of another test program.
#pragma once

#include <string>

namespace pktcap_ctl {

// Loads the system's libpcap through dpcap; false when it cannot be found.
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
