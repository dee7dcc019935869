// Text pairs ordered case-insensitively by key: query strings and attribute lists.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace halden_orvane {

class HttpQuery {
  public:
    struct KeyLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Map = std::map<std::string, std::string, KeyLess>;

    // Sets key to value, replacing a value held under the same key in any letter case.
    void Set(const std::string& key, const std::string& value) { map_[key] = value; }
    // Value of key (any letter case), or def.
    std::string Get(const std::string& key, const std::string& def = "") const;
    bool Has(const std::string& key) const { return map_.count(key) != 0; }
    void Remove(const std::string& key) { map_.erase(key); }
    void Clear() { map_.clear(); }
    size_t Size() const { return map_.size(); }
    bool Empty() const { return map_.empty(); }
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }

    // Pairs in key order as key, kv, value joined with sep; encode percent-encodes
    // keys and values (HttpUtil::UrlEncode), so sep and kv inside them stay unambiguous.
    std::string ToString(const char* sep, const char* kv, bool encode) const;
    // Adds the pairs of text split at sep and kv (a piece without kv is a key with an
    // empty value; empty pieces are skipped); decode reverses the percent-encoding.
    void Parse(std::string_view text, const char* sep, const char* kv, bool decode);

  private:
    Map map_;
};

}  // namespace halden_orvane
