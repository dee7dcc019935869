// Streaming JSON text writer (RapidJSON) with proper string quoting.
//
// Every value call takes the member name as its first argument: the name is
// used inside an object and ignored inside an array or at the top level. A
// value without a name inside an object is refused (the builder is then marked
// failed) instead of producing broken text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace halden_orvane {

class JNode;

class JsonBuilder {
  public:
    // pretty: a line per member, 4-space indentation, ": " after names.
    explicit JsonBuilder(bool pretty = false);
    ~JsonBuilder();
    JsonBuilder(const JsonBuilder&) = delete;
    JsonBuilder& operator=(const JsonBuilder&) = delete;

    JsonBuilder& StartObject(const char* name = nullptr);
    JsonBuilder& EndObject();
    JsonBuilder& StartArray(const char* name = nullptr);
    JsonBuilder& EndArray();

    JsonBuilder& Int(const char* name, int32_t v);
    JsonBuilder& Int64(const char* name, int64_t v);
    JsonBuilder& Uint(const char* name, uint32_t v);
    JsonBuilder& Uint64(const char* name, uint64_t v);
    JsonBuilder& Double(const char* name, double v);
    JsonBuilder& Bool(const char* name, bool v);
    JsonBuilder& Null(const char* name);
    // length < 0: up to the terminating NUL. A null text is written as "".
    JsonBuilder& String(const char* name, const char* text, int length = -1);
    JsonBuilder& String(const char* name, const std::string& text) {
        return String(name, text.data(), static_cast<int>(text.size()));
    }
    // Copies a parsed value (object, array or scalar) as it is.
    JsonBuilder& Node(const char* name, const JNode& node);

    // The text written so far.
    std::string ToString() const;
    // True when every started object and array has been ended and nothing was refused.
    bool IsComplete() const;
    bool Failed() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace halden_orvane
