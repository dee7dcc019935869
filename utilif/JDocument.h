// A parsed JSON document (RapidJSON). The document is itself the root node, so
// its members are read straight from it: doc.ValueI32("errcode", -1).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utilif/JNode.h"

namespace halden_orvane {

class JDocument : public JNode {
  public:
    JDocument();
    ~JDocument();
    JDocument(const JDocument&) = delete;
    JDocument& operator=(const JDocument&) = delete;

    // Arrays and objects nest at most this deep; a deeper text fails to parse.
    static constexpr int kMaxDepth = 512;

    // Parses the whole text (trailing non-blank text is an error). On failure the
    // document is an invalid node and ErrorText() tells why. Empty text fails.
    bool Parse(std::string_view text);
    bool Parse(const char* text) { return Parse(std::string_view(text ? text : "")); }
    // Reads and parses a file; false when it cannot be read or parsed.
    bool ParseFile(const std::string& path);

    // "offset N: reason" of the last failed Parse; "" after a success.
    const std::string& ErrorText() const { return error_; }

  private:
    std::unique_ptr<rapidjson::Document> doc_;
    std::string error_;
};

}  // namespace halden_orvane
