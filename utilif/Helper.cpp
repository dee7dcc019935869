#include "utilif/Helper.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace halden_orvane {

namespace {

int LowerAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// At most n bytes, up to the first NUL, letter case of ASCII ignored.
int CompareNoCaseN(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int x = LowerAscii(static_cast<unsigned char>(a[i]));
        const int y = LowerAscii(static_cast<unsigned char>(b[i]));
        if (x != y || x == 0)
            return x - y;
    }
    return 0;
}

}  // namespace

int Helper::Compare(const char* a, const char* b, size_t n, bool caseSensitive) {
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return caseSensitive ? strncmp(a, b, n) : CompareNoCaseN(a, b, n);
}

int Helper::CompareNoCase(const char* a, const char* b) {
    return Compare(a, b, SIZE_MAX, false);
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
