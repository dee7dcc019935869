// Host figures from /proc, uname, sysconf and the locale's code set.
#include "common/HostFigures.h"

#include <langinfo.h>
#include <locale.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

// Counters run from boot, so a load figure needs the difference between two readings. On failure t
// is left untouched.
bool HostFigures::ReadCpuTimes(CpuTimes& t) {
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu")
        return false;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    unsigned long long v[8] = {};
    // With fewer than eight figures on the line, the next token is a label such as cpu0, which
    // fails to parse.
    for (auto& x : v)
        if (!(in >> x))
            return false;
    // Waiting for I/O counts as idle: 100 0 50 800 50 0 0 0 gives idle 850 of total 1000.
    t.idle = v[3] + v[4];
    t.total = 0;
    for (auto x : v)
        t.total += x;
    return true;
}

bool HostFigures::ReadMemory(uint64_t& total, uint64_t& avail) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    unsigned long long kb = 0;
    std::string unit;
    bool haveTotal = false, haveAvail = false;
    while (in >> key >> kb) {
        // Takes the rest of the line; a leftover "kB" would be read as the next key and end the
        // loop early.
        std::getline(in, unit);
        if (key == "MemTotal:") {
            total = kb * 1024ULL;
            haveTotal = true;
        } else if (key == "MemAvailable:") {
            avail = kb * 1024ULL;
            haveAvail = true;
        }
    }
    // On false, one of the two outputs may already have been written.
    return haveTotal && haveAvail;
}

int HostFigures::OnlineProcessors() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
}

bool HostFigures::ReadHostName(std::string& name) {
    char buf[256] = {};
    // The last byte stays zero, so a truncated name is still terminated.
    if (gethostname(buf, sizeof buf - 1) != 0)
        return false;
    name = buf;
    return true;
}

bool HostFigures::ReadKernel(Kernel& k) {
    utsname u{};
    if (uname(&u) != 0)
        return false;
    k.name = u.sysname;
    k.release = u.release;
    k.machine = u.machine;
    return true;
}

const char* HostFigures::OsReleaseFile() {
    return "/etc/os-release";
}

std::string HostFigures::LocaleCodeset() {
    // A private locale object: the process-wide locale stays as it is.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    // The first attempt fails when the environment names a locale that is not installed.
    if (!loc)
        loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    if (!loc)
        return "ANSI_X3.4-1968";
    // Copied before freelocale, which may invalidate the returned pointer.
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return codeset;
}
