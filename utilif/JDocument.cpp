#include "utilif/JDocument.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <fstream>
#include <sstream>

namespace halden_orvane {

namespace {

// Offset of the first bracket that opens a level deeper than limit, counted outside
// strings; npos when the text stays within it. RapidJSON parses (and writes) nested
// values recursively, so a deep enough text from a peer would overflow the stack.
size_t TooDeepAt(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::string_view::npos;
}

}  // namespace

JDocument::JDocument() : doc_(std::make_unique<rapidjson::Document>()) {}
JDocument::~JDocument() = default;

bool JDocument::Parse(std::string_view text) {
    v_ = nullptr;
    error_.clear();
    // Parse a copy with a fresh allocator so nodes of an earlier parse are not reused.
    doc_ = std::make_unique<rapidjson::Document>();
    if (const size_t at = TooDeepAt(text, kMaxDepth); at != std::string_view::npos) {
        error_ = "offset " + std::to_string(at) + ": nested deeper than " +
                 std::to_string(kMaxDepth) + " levels";
        return false;
    }
    doc_->Parse(text.data(), text.size());
    if (doc_->HasParseError()) {
        error_ = "offset " + std::to_string(doc_->GetErrorOffset()) + ": " +
                 rapidjson::GetParseError_En(doc_->GetParseError());
        return false;
    }
    v_ = doc_.get();
    return true;
}

bool JDocument::ParseFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        v_ = nullptr;
        error_ = "cannot open " + path;
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return Parse(ss.str());
}

}  // namespace halden_orvane
