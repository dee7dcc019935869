// Read-only view of one value inside a parsed JSON document (RapidJSON).
//
// A node never owns its value: it stays valid while the JDocument it came from
// lives. A missing member or element is an invalid node, and every accessor of
// an invalid node answers its default, so chains like doc["a"]["b"] are safe.
#pragma once

#include <rapidjson/fwd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace halden_orvane {

class JNode {
  public:
    JNode() = default;
    explicit JNode(const rapidjson::Value* value) : v_(value) {}

    // True when the node refers to a value (which may be JSON null).
    bool IsValid() const { return v_ != nullptr; }
    bool IsNull() const;
    bool IsObject() const;
    bool IsArray() const;
    bool IsString() const;
    bool IsNumber() const;
    bool IsBool() const;
    // Elements of an array or members of an object; 0 for anything else.
    size_t Size() const;

    // Member name of an object; an invalid node when absent or not an object.
    JNode Member(const char* name) const;
    JNode operator[](const char* name) const { return Member(name); }
    // Element index of an array; an invalid node when out of range.
    JNode At(size_t index) const;
    bool HasMember(const char* name) const { return Member(name).IsValid(); }

    // This value as text: a string as it is, a number or boolean as its JSON text,
    // an object or array as compact JSON; def for null or an invalid node.
    std::string AsString(const char* def = "") const;
    // This value as an integer: integral numbers in range and strings that hold
    // exactly a decimal integer in range; def for anything else.
    int32_t AsI32(int32_t def) const;
    int64_t AsI64(int64_t def) const;
    // true/false, or def when the value is not a boolean.
    bool AsBool(bool def) const;

    // The same conversions applied to member name of this object. An integer member that
    // does not fit the width read gives def and is logged with its name and value.
    std::string Value(const char* name, const char* def = "") const {
        return Member(name).AsString(def);
    }
    int32_t ValueI32(const char* name, int32_t def) const;
    int64_t ValueI64(const char* name, int64_t def) const;
    bool ValueBool(const char* name, bool def) const { return Member(name).AsBool(def); }

    // JSON text of this value (pretty: 4-space indentation); "" for an invalid node.
    std::string ToString(bool pretty) const;
    // The underlying value, null for an invalid node (for writers that copy it).
    const rapidjson::Value* Get() const { return v_; }

    // Walks the elements of an array, or the member values of an object, in order:
    //   for (JNode::Iterator it(list); it.Next();) use(*it);
    class Iterator;

  protected:
    // True when the value is an integer (number or decimal text) outside [min, max].
    bool IntegerOutside(int64_t min, int64_t max) const;
    void LogOutOfRange(const char* name, int64_t def) const;

    const rapidjson::Value* v_ = nullptr;
};

class JNode::Iterator {
  public:
    explicit Iterator(const JNode& container);
    // Moves to the next element; false once there is none (or none at all).
    bool Next();
    const JNode& operator*() const { return cur_; }
    const JNode* operator->() const { return &cur_; }
    // Member name of the current element of an object; "" inside an array.
    const char* Name() const { return name_; }

  private:
    const rapidjson::Value* c_;
    size_t next_ = 0;
    JNode cur_;
    const char* name_ = "";
};

}  // namespace halden_orvane
