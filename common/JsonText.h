// Escaping of outside texts placed inside JSON string literals of printf-style
// JSON texts, such as "{\"nod_ssid\":\"%s\"}".
#pragma once

#include <string>
#include <string_view>

class JsonText {
  public:
    // text as the inside of a JSON string: '"' and '\' are backslash-escaped, control
    // characters become \b \f \n \r \t or \u00XX; every other byte (UTF-8 included)
    // is kept, so ordinary values come out unchanged.
    static std::string Escape(std::string_view text);
    // The same for a C string; null gives "".
    static std::string Escape(const char* text) {
        return Escape(std::string_view(text ? text : ""));
    }
};
