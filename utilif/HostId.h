// Stable identifier of this host.
#pragma once

#include <string>

namespace halden_orvane {

// 32 hex digits derived from the machine id (/etc/machine-id, then
// /var/lib/dbus/machine-id), else from the host name and first hardware address.
std::string GetSsid();
// The same from explicit inputs, for a given machine-id file list.
std::string GetSsidFrom(const char* const* machineIdFiles, int count);

}  // namespace halden_orvane
