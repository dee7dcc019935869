// Fields of an HTML form, posted by HttpClient as application/x-www-form-urlencoded.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace halden_orvane {

class HttpForm {
  public:
    HttpForm() = default;
    HttpForm(const HttpForm&) = delete;
    HttpForm& operator=(const HttpForm&) = delete;

    // Appends a field holding copies of both texts (null reads as "").
    void Add(const char* name, const char* value);
    void Add(const std::string& name, const std::string& value) {
        Add(name.c_str(), value.c_str());
    }
    // Appends a field that refers to the caller's texts; they must outlive every
    // use of the form (Encode, ToString, the request that posts it).
    void AddRef(const char* name, const char* value);

    size_t Count() const { return fields_.size(); }
    const char* Name(size_t i) const { return fields_[i].name; }
    const char* Value(size_t i) const { return fields_[i].value; }
    // Value of the first field called name, or null.
    const char* Find(const char* name) const;
    void Clear();

    // The request body: "name=value&..." with both parts percent-encoded.
    std::string Encode() const;
    // The same pairs unencoded, one "name=value" a line, for logs.
    std::string ToString() const;

  private:
    struct Field {
        const char* name;
        const char* value;
    };
    std::vector<Field> fields_;
    std::deque<std::string> owned_;  // deque: growth never moves stored texts
};

}  // namespace halden_orvane
