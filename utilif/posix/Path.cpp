#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utilif/Path.h"

namespace halden_orvane {

bool Path::GetAppPath(char* buf, int size) {
    if (!buf || size <= 1)
        return false;
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (!slash)
        return false;
    size_t len = static_cast<size_t>(slash - exe);
    if (len == 0)
        len = 1;  // executable in "/"
    if (len >= static_cast<size_t>(size))
        return false;
    memcpy(buf, exe, len);
    buf[len] = '\0';
    return true;
}

bool Path::GetAppName(char* buf, int size, bool noExt) {
    if (!buf || size <= 1)
        return false;
    buf[0] = '\0';
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    const char* name = strrchr(exe, '/');
    name = name ? name + 1 : exe;
    size_t len = strlen(name);
    if (const char* dot = strrchr(name, '.'); noExt && dot && dot != name)
        len = static_cast<size_t>(dot - name);
    if (len == 0 || len >= static_cast<size_t>(size))
        return false;
    memcpy(buf, name, len);
    buf[len] = '\0';
    return true;
}

std::string Path::GetProgramPath() {
    return "/opt";
}
std::string Path::GetProgramDataPath() {
    return "/var/lib";
}
std::string Path::GetWindowsPath() {
    return "/etc";
}
std::string Path::GetSystemPath() {
    return "/usr/bin";
}
char Path::Separator() {
    return '/';
}

std::string Path::Combine(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (p.empty())
            continue;
        if (out.empty()) {
            out = p;
            continue;
        }
        bool endSep = out.back() == '/';
        bool startSep = p.front() == '/';
        if (endSep && startSep)
            out.append(p, 1, std::string::npos);
        else if (endSep || startSep)
            out += p;
        else
            out += '/' + p;
    }
    return out;
}

bool Path::Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool Path::MakeDirs(const std::string& path, int mode) {
    if (path.empty())
        return false;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty() && ::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return false;
        pos = next;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace halden_orvane
