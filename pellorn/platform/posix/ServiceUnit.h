// The systemd unit that runs the agent as the service "pellorn".
#pragma once

#include <string>

// Directory holding the unit: $PELLORN_SYSTEMD_DIR when set, else /etc/systemd/system.
std::string SvcUnitDir();
// Full path of the unit file in SvcUnitDir().
std::string SvcUnitFile();
// The unit whose ExecStart runs exe with "-s -D". False when exe is not an absolute path
// or holds a character systemd refuses in an executable name (quote, backslash, control).
bool SvcUnitText(const std::string& exe, std::string& text);
