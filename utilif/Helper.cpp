#include "utilif/Helper.h"

#include <strings.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace halden_orvane {

int Helper::Compare(const char* a, const char* b, size_t n, bool caseSensitive) {
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return caseSensitive ? strncmp(a, b, n) : strncasecmp(a, b, n);
}

std::string Helper::Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

double Helper::SizeToStr(double bytes, std::string& unit) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    size_t i = 0;
    while ((bytes >= 1024.0 || bytes <= -1024.0) && i + 1 < sizeof(units) / sizeof(units[0])) {
        bytes /= 1024.0;
        ++i;
    }
    unit = units[i];
    return bytes;
}

}  // namespace halden_orvane
