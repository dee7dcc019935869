#include "common/AgentSysInfo.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/AgentPath.h"
#include "common/AgentRept.h"
#include "common/HostFigures.h"
#include "common/TermMode.h"

namespace {

// Value of an os-release line: quotes removed and backslash escapes resolved.
std::string OsReleaseValue(const std::string& raw) {
    std::string v = raw;
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back())))
        v.pop_back();
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
        char q = v[0];
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            if (q == '"' && v[i] == '\\' && i + 2 < v.size())
                ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

// Set after a word was read while the rest of its line is still unread.
bool g_lineOpen = false;

bool RunService(std::vector<std::string> argv, std::string& output) {
    int status = -1;
    if (!MyPopen(argv, output, &status))
        return false;
    // A command that ran but failed is a failure too: the callers would otherwise
    // report an agent service that was never installed or started.
    return status == 0;
}

}  // namespace

int getCpuUsage() {
    HostFigures::CpuTimes a, b;
    if (!HostFigures::ReadCpuTimes(a))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!HostFigures::ReadCpuTimes(b))
        return 0;
    if (b.total <= a.total || b.idle < a.idle)
        return 0;
    double total = static_cast<double>(b.total - a.total);
    double idle = static_cast<double>(b.idle - a.idle);
    int usage = static_cast<int>(100.0 * (total - idle) / total);
    return usage < 0 ? 0 : usage > 100 ? 100 : usage;
}

bool AgentGetState(AGENT_SYSINFO& info) {
    uint64_t total = 0, avail = 0;
    if (HostFigures::ReadMemory(total, avail)) {
        info.mem_total = total;
        info.mem_avail = avail;
    }
    info.cpu_usage = getCpuUsage();
    const int n = HostFigures::OnlineProcessors();
    info.cpu_cores = n > 0 ? n : 1;
    return true;
}

std::string AgentArchName(const char* machine) {
    std::string m = machine ? machine : "";
    if (m == "x86_64" || m == "amd64")
        return "x86_64";
    if (m.size() == 4 && m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && m.compare(2, 2, "86") == 0)
        return "x86";
    if (m.compare(0, 3, "arm") == 0 || m == "aarch64")
        return "ARM";
    if (m == "ia64")
        return "Intel Itanium-based";
    return "other";
}

std::string AgentOsReleaseName(const char* path) {
    std::ifstream in(path ? path : "");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 12, "PRETTY_NAME=") == 0)
            return OsReleaseValue(line.substr(12));
    return std::string();
}

bool AgentGetInfo(std::string& host, std::string& os, std::string& arch) {
    HostFigures::ReadHostName(host);
    os = AgentOsReleaseName(HostFigures::OsReleaseFile());
    HostFigures::Kernel k;
    const bool haveKernel = HostFigures::ReadKernel(k);
    if (os.empty() && haveKernel)
        os = k.name + " " + k.release;
    arch = AgentArchName(haveKernel ? k.machine.c_str() : "");
    return true;
}

std::string GetLocalEncoding() {
    return HostFigures::LocaleCodeset();
}

std::string AnalysisEnvEncoding(char** env) {
    (void)env;
    return GetLocalEncoding();
}

bool ReadWord(std::string& text) {
    text.clear();
    int c;
    while ((c = getchar()) != EOF && isspace(c)) {
    }
    while (c != EOF && !isspace(c)) {
        text += static_cast<char>(c);
        c = getchar();
    }
    // The delimiter stays for the next read, as with a formatted read.
    if (c != EOF)
        ungetc(c, stdin);
    g_lineOpen = c != EOF;
    return !text.empty();
}

bool my_getch(std::string& text) {
    TermMode mode(false);
    return ReadWord(text);
}

int GetPause(const char*) {
    fputs("Press any key to continue . . . ", stdout);
    fflush(stdout);
    // What is left of the line of the last word is not the key: a pause right after a
    // menu choice would otherwise end at once on the choice's own line end.
    int c = 0;
    if (g_lineOpen) {
        while ((c = getchar()) != EOF && c != '\n') {
        }
        g_lineOpen = false;
    }
    if (c != EOF) {
        TermMode mode(true);
        c = getchar();
        if (mode.IsTerminal()) {
            // A key that sends several bytes (arrows, function keys) is one key press.
            mode.DiscardInput();
        } else {
            while (c != EOF && c != '\n')
                c = getchar();
        }
    }
    fputc('\n', stdout);
    fflush(stdout);
    return c == EOF ? -1 : 0;
}

bool InstallServ(std::string& output) {
    return RunService({AgentPellornFile(), "--install"}, output);
}

bool UnInstallServ(std::string& output) {
    return RunService({AgentPellornFile(), "--uninstall"}, output);
}

bool RunServ(std::string& output) {
    // Found through PATH like the agent's own install does, so both use one systemctl.
    return RunService({"systemctl", "start", "pellorn"}, output);
}
