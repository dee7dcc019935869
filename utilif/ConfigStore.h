// INI configuration store addressed by file, section and key.
//
// Every write locks the file against other processes (flock on "<file>.lock"),
// re-reads it, changes one entry, writes a temporary file in the same directory,
// fsyncs it and renames it into place: readers see the old or the new file,
// never a torn one. Sections, keys and values holding a line break or NUL are
// refused (logged on the core logger), so no value can inject entries.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Integer value of section/key (leading decimal digits); def when absent or not a number,
// and def, logged on the core logger with key and value, when it does not fit an int.
int usap_get_value_i32(const char* file, const char* section, const char* key, int def);
std::string usap_get_value(const char* file, const char* section, const char* key,
                           const std::string& def);
// Copies the value into buf (truncated to size-1, empty when absent); returns its length or -1.
int usap_get_param_value(const char* file, const char* section, const char* key, char* buf,
                         int size);
// Creates section and key when missing. Returns 0 on success, -1 on failure or refusal.
int usap_set_param_value(const char* file, const char* section, const char* key, const char* value);
// The same for text that may come from outside: a value holding NUL (which a C string
// would cut short) is refused and logged like a line break.
int usap_set_value(const char* file, const char* section, const char* key,
                   const std::string& value);
int usap_set_value_i64(const char* file, const char* section, const char* key, long long value);
// Empties the section (creating it when missing); 0 on success.
int usap_set_section(const char* file, const char* section, int flag);
// Replaces every entry of the section (creating it when missing) by entries (key, value),
// in one write: readers and a crash see the old section or the new one. 0 on success,
// -1 (file untouched) when a key or value is refused or the write fails.
int usap_set_section_entries(const char* file, const char* section,
                             const std::vector<std::pair<std::string, std::string>>& entries);
