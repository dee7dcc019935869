#include "utilif/HttpForm.h"

#include <cstring>

#include "utilif/HttpUtil.h"

namespace halden_orvane {

void HttpForm::Add(const char* name, const char* value) {
    owned_.emplace_back(name ? name : "");
    const char* n = owned_.back().c_str();
    owned_.emplace_back(value ? value : "");
    fields_.push_back({n, owned_.back().c_str()});
}

void HttpForm::AddRef(const char* name, const char* value) {
    fields_.push_back({name ? name : "", value ? value : ""});
}

const char* HttpForm::Find(const char* name) const {
    for (const Field& f : fields_)
        if (name && strcmp(f.name, name) == 0)
            return f.value;
    return nullptr;
}

void HttpForm::Clear() {
    fields_.clear();
    owned_.clear();
}

std::string HttpForm::Encode() const {
    std::string out;
    for (const Field& f : fields_) {
        if (!out.empty())
            out += '&';
        out += HttpUtil::UrlEncode(f.name);
        out += '=';
        out += HttpUtil::UrlEncode(f.value);
    }
    return out;
}

std::string HttpForm::ToString() const {
    std::string out;
    for (const Field& f : fields_) {
        if (!out.empty())
            out += '\n';
        out += f.name;
        out += '=';
        out += f.value;
    }
    return out;
}

}  // namespace halden_orvane
