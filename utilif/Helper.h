// Small text helpers.
#pragma once

#include <cstddef>
#include <string>

namespace halden_orvane {

class Helper {
public:
    // Compares n bytes; 0 on equality. caseSensitive false ignores ASCII letter case.
    static int Compare(const char* a, const char* b, size_t n, bool caseSensitive);
    static std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace halden_orvane
