#include "utilif/HttpQuery.h"

#include <cstring>

#include "utilif/Helper.h"
#include "utilif/HttpUtil.h"

namespace halden_orvane {

bool HttpQuery::KeyLess::operator()(const std::string& a, const std::string& b) const {
    return Helper::CompareNoCase(a.c_str(), b.c_str()) < 0;
}

std::string HttpQuery::Get(const std::string& key, const std::string& def) const {
    auto it = map_.find(key);
    return it == map_.end() ? def : it->second;
}

std::string HttpQuery::ToString(const char* sep, const char* kv, bool encode) const {
    std::string out;
    for (const auto& [k, v] : map_) {
        if (!out.empty())
            out += sep ? sep : "";
        out += encode ? HttpUtil::UrlEncode(k) : k;
        out += kv ? kv : "";
        out += encode ? HttpUtil::UrlEncode(v) : v;
    }
    return out;
}

void HttpQuery::Parse(std::string_view text, const char* sep, const char* kv, bool decode) {
    std::string_view s(sep && *sep ? sep : "&");
    std::string_view e(kv && *kv ? kv : "=");
    while (!text.empty()) {
        size_t cut = text.find(s);
        std::string_view piece = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + s.size());
        if (piece.empty())
            continue;
        size_t eq = piece.find(e);
        std::string_view k = piece.substr(0, eq);
        std::string_view v =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + e.size());
        if (decode)
            Set(HttpUtil::UrlDecode(k, false), HttpUtil::UrlDecode(v, false));
        else
            Set(std::string(k), std::string(v));
    }
}

}  // namespace halden_orvane
