#include "utilif/JDocument.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <fstream>
#include <sstream>

namespace halden_orvane {

JDocument::JDocument() : doc_(std::make_unique<rapidjson::Document>()) {}
JDocument::~JDocument() = default;

bool JDocument::Parse(std::string_view text) {
    v_ = nullptr;
    error_.clear();
    // Parse a copy with a fresh allocator so nodes of an earlier parse are not reused.
    doc_ = std::make_unique<rapidjson::Document>();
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
