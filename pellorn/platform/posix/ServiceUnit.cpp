#include "platform/posix/ServiceUnit.h"

#include <cstdlib>

namespace {

constexpr const char* kUnitName = "pellorn.service";
constexpr const char* kExecToken = "@PELLORN_EXEC_START@";

// The unit template shared with the Debian package (packaging/pellorn.service.in).
constexpr const char* kUnitTemplate =
#include "pellorn_unit.inc"
    ;

// The executable as the double-quoted first word of ExecStart. Specifiers are expanded
// there, so '%' is doubled. systemd refuses to run a path that holds a quote, a backslash
// or a control character, and such a path could end the line and add settings of its
// own: it gives no unit at all.
bool QuoteExecPath(const std::string& path, std::string& out) {
    out = "\"";
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\')
            return false;
        if (c == '%')
            out += '%';
        out += static_cast<char>(c);
    }
    out += '"';
    return true;
}

}  // namespace

std::string SvcUnitDir() {
    const char* dir = getenv("PELLORN_SYSTEMD_DIR");
    return dir && *dir ? dir : "/etc/systemd/system";
}

std::string SvcUnitFile() {
    return SvcUnitDir() + "/" + kUnitName;
}

bool SvcUnitText(const std::string& exe, std::string& text) {
    std::string quoted;
    if (exe.empty() || exe[0] != '/' || !QuoteExecPath(exe, quoted))
        return false;
    text = kUnitTemplate;
    size_t at = text.find(kExecToken);
    if (at == std::string::npos)
        return false;
    text.replace(at, std::string(kExecToken).size(), quoted + " -s -D");
    return true;
}
