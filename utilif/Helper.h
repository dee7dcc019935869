// Small text helpers.
#pragma once

#include <cstddef>
#include <string>

namespace halden_orvane {

class Helper {
  public:
    // Compares n bytes; 0 on equality. caseSensitive false ignores ASCII letter case.
    static int Compare(const char* a, const char* b, size_t n, bool caseSensitive);
    // Compares two whole strings ignoring ASCII letter case: < 0, 0 or > 0.
    static int CompareNoCase(const char* a, const char* b);
    static std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // bytes scaled by 1024 until below 1024 (up to "TB"); returns the value, unit gets
    // "B", "KB", "MB", "GB" or "TB".
    static double SizeToStr(double bytes, std::string& unit);
};

}  // namespace halden_orvane
