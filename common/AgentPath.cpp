#include "common/AgentPath.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "utilif/Helper.h"
#include "utilif/Path.h"

using halden_orvane::Helper;
using halden_orvane::Path;

namespace {

constexpr int kPlaceholders = 5;
std::string g_names[kPlaceholders] = {"{app}", "{pf}", "{pd}", "{win}", "{sys}"};
std::string g_dirs[kPlaceholders];
std::once_flag g_filled;

bool IsWord(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

std::string AgentRootFromAppDir(const std::string& appDir) {
    std::string root = appDir;
    if (root.size() > 3 && Helper::Compare(root.c_str() + root.size() - 4, "/bin", 4, false) == 0)
        root.resize(root.size() - 4);
    return root;
}

std::string AgentBasePath() {
    // Room for any path the system can give: a root that did not fit would come back
    // empty, and every path would then name the system's own /etc and /var.
    char buf[4096];
    if (!Path::GetAppPath(buf, sizeof buf))
        return std::string();
    return AgentRootFromAppDir(buf);
}

std::string AgentExpandWith(const char* text, const std::string* const names,
                            const std::string* const dirs, int count) {
    std::string out;
    const char* p = text;
    while (*p) {
        // A placeholder is "{", one or more word characters, "}".
        if (*p == '{') {
            const char* q = p + 1;
            while (IsWord(*q))
                ++q;
            if (q > p + 1 && *q == '}') {
                std::string_view match(p, static_cast<size_t>(q + 1 - p));
                int i = 0;
                while (i < count && names[i] != match)
                    ++i;
                out.append(i < count ? std::string_view(dirs[i]) : match);
                p = q + 1;
                continue;
            }
        }
        out += *p++;
    }
    return out;
}

std::string AgentExpand(const char* text) {
    // Filled once; the table never changes afterwards, so later reads need no lock.
    std::call_once(g_filled, [] {
        g_dirs[0] = AgentBasePath();
        g_dirs[1] = Path::GetProgramPath();
        g_dirs[2] = Path::GetProgramDataPath();
        g_dirs[3] = Path::GetWindowsPath();
        g_dirs[4] = Path::GetSystemPath();
    });
    return AgentExpandWith(text ? text : "", g_names, g_dirs, kPlaceholders);
}

std::string AgentEtcPath() {
    return AgentExpand("{app}/etc");
}
std::string AgentConfigFile() {
    return AgentExpand("{app}/etc/pellorn.cfg");
}
std::string AgentCAFile() {
    return AgentExpand("{app}/etc/ca.pem");
}
std::string AgentLogFile() {
    return AgentExpand("{app}/var/log/pellorn.log");
}
std::string AgentBootlogFile() {
    return AgentExpand("{app}/var/log/pellorn.bootlog");
}
std::string ConfigLogFile() {
    return AgentExpand("{app}/var/log/tovisk.log");
}
std::string AgentLockFile() {
    return AgentExpand("{app}/var/run/pellorn.lck");
}

std::string AgentSpoolPath() {
    return AgentExpand("{app}/var/spool");
}
std::string ConfigLockFile() {
    return AgentExpand("{app}/var/run/tovisk.lck");
}
std::string AgentDbmgmtFifoName() {
    return AgentExpand("{app}/var/run/orv_agent_dbmgmt_service.fifo");
}
std::string AgentPellornFile() {
    return AgentExpand("{app}/bin/pellorn");
}
