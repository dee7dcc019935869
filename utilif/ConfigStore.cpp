#include "utilif/ConfigStore.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "utilif/FileLock.h"
#include "utilif/FileSys.h"
#include "utilif/Helper.h"
#include "utilif/Logger.h"

namespace {

// The file as lines; sections and keys are matched without regard to letter case,
// values are kept byte for byte (a lone blank is a value).
struct IniText {
    std::vector<std::string> lines;

    static std::string_view Trim(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
            s.remove_suffix(1);
        return s;
    }
    static bool Equal(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               halden_orvane::Helper::Compare(a.data(), b.data(), a.size(), false) == 0;
    }
    // Section name when the line is a header.
    static bool Header(const std::string& line, std::string_view& name) {
        std::string_view t = Trim(line);
        if (t.size() < 2 || t.front() != '[' || t.back() != ']')
            return false;
        name = Trim(t.substr(1, t.size() - 2));
        return true;
    }
    static bool Entry(const std::string& line, std::string_view& key, std::string_view& value) {
        std::string_view t(line);
        if (!t.empty() && t.back() == '\r')
            t.remove_suffix(1);
        std::string_view lead = Trim(t);
        if (lead.empty() || lead.front() == ';' || lead.front() == '#')
            return false;
        size_t eq = t.find('=');
        if (eq == std::string_view::npos)
            return false;
        key = Trim(t.substr(0, eq));
        value = t.substr(eq + 1);
        return !key.empty();
    }

    // [begin, end) of the section's body; begin == npos when the section is absent.
    void Find(const char* section, size_t& header, size_t& end) const {
        header = std::string::npos;
        end = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string_view name;
            if (!Header(lines[i], name))
                continue;
            if (header != std::string::npos) {
                end = i;
                return;
            }
            if (Equal(name, section))
                header = i;
        }
    }

    bool Get(const char* section, const char* key, std::string& out) const {
        size_t h, e;
        Find(section, h, e);
        if (h == std::string::npos)
            return false;
        for (size_t i = h + 1; i < e; ++i) {
            std::string_view k, v;
            if (Entry(lines[i], k, v) && Equal(k, key)) {
                out.assign(v);
                return true;
            }
        }
        return false;
    }

    void Set(const char* section, const char* key, const char* value) {
        size_t h, e;
        Find(section, h, e);
        std::string line = std::string(key) + "=" + value;
        if (h == std::string::npos) {
            if (!lines.empty() && !Trim(lines.back()).empty())
                lines.emplace_back();
            lines.push_back(std::string("[") + section + "]");
            lines.push_back(line);
            return;
        }
        size_t last = h;
        for (size_t i = h + 1; i < e; ++i) {
            std::string_view k, v;
            if (!Entry(lines[i], k, v))
                continue;
            if (Equal(k, key)) {
                lines[i] = line;
                return;
            }
            last = i;
        }
        lines.insert(lines.begin() + static_cast<long>(last + 1), line);
    }

    void ClearSection(const char* section) {
        size_t h, e;
        Find(section, h, e);
        if (h == std::string::npos) {
            if (!lines.empty() && !Trim(lines.back()).empty())
                lines.emplace_back();
            lines.push_back(std::string("[") + section + "]");
            return;
        }
        std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<long>(h + 1));
        for (size_t i = h + 1; i < e; ++i) {
            std::string_view k, v;
            if (!Entry(lines[i], k, v))
                kept.push_back(lines[i]);
        }
        kept.insert(kept.end(), lines.begin() + static_cast<long>(e), lines.end());
        lines.swap(kept);
    }

    std::string Text() const {
        std::string out;
        for (const auto& l : lines) {
            out += l;
            out += '\n';
        }
        return out;
    }
};

// False when the file is missing or cannot be read whole (errno tells which).
bool ReadFile(const char* file, IniText& ini) {
    std::string text;
    if (!halden_orvane::ReadWholeFile(file, text))
        return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        ini.lines.emplace_back(text, start, nl - start);
        start = nl + 1;
    }
    return true;
}

bool Unsafe(const char* s) {
    return s == nullptr || strpbrk(s, "\r\n") != nullptr;
}

// Refuses what could break the file's structure: line breaks anywhere (NUL cannot pass
// a C string), and in names the characters that delimit them.
bool Acceptable(const char* file, const char* section, const char* key, const char* value) {
    const char* what = nullptr;
    if (!file || !*file)
        what = "file";
    else if (Unsafe(section) || !*section || strchr(section, ']'))
        what = "section";
    else if (key && (Unsafe(key) || !*key || strchr(key, '=') || strchr(key, '[')))
        what = "key";
    else if (value && Unsafe(value))
        what = "value";
    if (!what)
        return true;
    ORV_CORE_LOG(halden_orvane::LOG_ERROR,
                 "config %s refused (line break or delimiter): %s [%s] %s", what,
                 file ? file : "(null)", section ? section : "(null)", key ? key : "");
    return false;
}

// Runs change on the file under the cross-process lock and replaces it atomically.
template <typename Change>
int Modify(const char* file, Change change) {
    halden_orvane::FileLock lock(std::string(file) + ".lock");
    if (!lock.lock()) {
        ORV_CORE_LOG(halden_orvane::LOG_ERROR, "config lock %s.lock: %s", file,
                     strerror(lock.open_errno() ? lock.open_errno() : errno));
        return -1;
    }
    IniText ini;
    // Only a missing file starts empty: writing back what a failed read left would drop
    // every other entry.
    if (!ReadFile(file, ini) && errno != ENOENT) {
        ORV_CORE_LOG(halden_orvane::LOG_ERROR, "config read %s failed: %s", file, strerror(errno));
        return -1;
    }
    change(ini);
    std::string text = ini.Text();

    halden_orvane::ReplaceOptions replace;
    replace.keepMode = true;
    // The lock makes this writer the only one, so one fixed temporary name suffices and a
    // crash never leaves more than one stale temporary behind.
    int rc = halden_orvane::AtomicReplace(file, text, replace) ? 0 : -1;
    if (rc != 0)
        ORV_CORE_LOG(halden_orvane::LOG_ERROR, "config write %s failed: %s", file, strerror(errno));
    return rc;
}

bool Lookup(const char* file, const char* section, const char* key, std::string& out) {
    if (!file || !section || !key)
        return false;
    IniText ini;
    return ReadFile(file, ini) && ini.Get(section, key, out);
}

}  // namespace

int usap_get_value_i32(const char* file, const char* section, const char* key, int def) {
    std::string v;
    if (!Lookup(file, section, key, v))
        return def;
    const char* s = v.c_str();
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(s, &end, 10);
    if (end == s)
        return def;
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        ORV_CORE_LOG(halden_orvane::LOG_WARN, "config %s [%s] %s value %s out of range, %d used",
                     file, section, key, v.c_str(), def);
        return def;
    }
    return static_cast<int>(n);
}

std::string usap_get_value(const char* file, const char* section, const char* key,
                           const std::string& def) {
    std::string v;
    return Lookup(file, section, key, v) ? v : def;
}

int usap_get_param_value(const char* file, const char* section, const char* key, char* buf,
                         int size) {
    if (!buf || size <= 0)
        return -1;
    buf[0] = '\0';
    std::string v;
    if (!Lookup(file, section, key, v))
        return -1;
    size_t n = v.size() < static_cast<size_t>(size - 1) ? v.size() : static_cast<size_t>(size - 1);
    memcpy(buf, v.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

int usap_set_param_value(const char* file, const char* section, const char* key,
                         const char* value) {
    if (!value)
        value = "";
    if (!Acceptable(file, section, key, value))
        return -1;
    return Modify(file, [&](IniText& ini) { ini.Set(section, key, value); });
}

int usap_set_value(const char* file, const char* section, const char* key,
                   const std::string& value) {
    if (value.find('\0') != std::string::npos) {
        ORV_CORE_LOG(halden_orvane::LOG_ERROR, "config value refused (NUL): %s [%s] %s",
                     file ? file : "(null)", section ? section : "(null)", key ? key : "(null)");
        return -1;
    }
    return usap_set_param_value(file, section, key, value.c_str());
}

int usap_set_value_i64(const char* file, const char* section, const char* key, long long value) {
    return usap_set_param_value(file, section, key, std::to_string(value).c_str());
}

int usap_set_section(const char* file, const char* section, int /*flag*/) {
    if (!Acceptable(file, section, nullptr, nullptr))
        return -1;
    return Modify(file, [&](IniText& ini) { ini.ClearSection(section); });
}

int usap_set_section_entries(const char* file, const char* section,
                             const std::vector<std::pair<std::string, std::string>>& entries) {
    if (!Acceptable(file, section, nullptr, nullptr))
        return -1;
    for (const auto& [key, value] : entries)
        if (!Acceptable(file, section, key.c_str(), value.c_str()))
            return -1;
    return Modify(file, [&](IniText& ini) {
        ini.ClearSection(section);
        for (const auto& [key, value] : entries)
            ini.Set(section, key.c_str(), value.c_str());
    });
}
