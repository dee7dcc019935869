/*
 * Reads parsed RapidJSON values through a bare pointer, where null stands for a missing value and
 * is checked before use. Member and At hand out further nodes over the same document, and the As
 * methods convert a value or return the caller's default. ValueI32 and ValueI64 first ask
 * IntegerOutside whether the default is about to replace a real integer, so that this gets logged,
 * and then convert as usual.
 */
#include "utilif/JNode.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utilif/Logger.h"

namespace halden_orvane {

bool JNode::IsNull() const {
    return v_ && v_->IsNull();
}
bool JNode::IsObject() const {
    return v_ && v_->IsObject();
}
bool JNode::IsArray() const {
    return v_ && v_->IsArray();
}
bool JNode::IsString() const {
    return v_ && v_->IsString();
}
bool JNode::IsNumber() const {
    return v_ && v_->IsNumber();
}
bool JNode::IsBool() const {
    return v_ && v_->IsBool();
}

size_t JNode::Size() const {
    if (IsArray())
        return v_->Size();
    if (IsObject())
        return v_->MemberCount();
    return 0;
}

JNode JNode::Member(const char* name) const {
    if (!IsObject() || !name)
        return JNode();
    auto it = v_->FindMember(name);
    return it == v_->MemberEnd() ? JNode() : JNode(&it->value);
}

JNode JNode::At(size_t index) const {
    // The range check comes before the cast to SizeType, which may be narrower than size_t and
    // would wrap a huge index to a small one.
    if (!IsArray() || index >= v_->Size())
        return JNode();
    return JNode(&(*v_)[static_cast<rapidjson::SizeType>(index)]);
}

std::string JNode::AsString(const char* def) const {
    if (!v_ || v_->IsNull())
        return def ? def : "";
    if (v_->IsString())
        return std::string(v_->GetString(), v_->GetStringLength());
    return ToString(false);
}

int64_t JNode::AsI64(int64_t def) const {
    if (!v_)
        return def;
    if (v_->IsInt64())
        return v_->GetInt64();
    if (v_->IsDouble()) {
        // The bounds lie just inside the int64_t range, which keeps the cast defined. 3.0 gives 3,
        // while 1.5 truncates to 1, differs from d and gives def.
        double d = v_->GetDouble();
        // Only integral values: 1.5 is not an identifier or a count.
        if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<int64_t>(d)) == d)
            return static_cast<int64_t>(d);
        return def;
    }
    if (v_->IsString()) {
        const char* s = v_->GetString();
        if (*s == '\0')
            return def;
        char* end = nullptr;
        errno = 0;
        long long n = strtoll(s, &end, 10);
        // The whole text must be used up: "42" gives 42, "42x" and "abc" give def. Overflow shows
        // only in errno, which is why it is cleared before the call.
        if (errno != 0 || *end != '\0' || end == s)
            return def;
        return n;
    }
    return def;
}

int32_t JNode::AsI32(int32_t def) const {
    // INT64_MIN lies outside the int32_t range, so using it to mean "no integer" can't hide a
    // usable value.
    const int64_t sentinel = std::numeric_limits<int64_t>::min();
    int64_t n = AsI64(sentinel);
    if (n == sentinel || n < std::numeric_limits<int32_t>::min() ||
        n > std::numeric_limits<int32_t>::max())
        return def;
    return static_cast<int32_t>(n);
}

// Follows the cases of AsI64 but answers true only for an integer beyond the bounds; 1.5, "abc"
// and a missing member answer false, so their fallback to def is not logged.
bool JNode::IntegerOutside(int64_t min, int64_t max) const {
    if (!v_)
        return false;
    if (v_->IsInt64())
        return v_->GetInt64() < min || v_->GetInt64() > max;
    if (v_->IsUint64())  // above INT64_MAX
        return true;
    if (v_->IsDouble()) {
        // Beyond 64 bits first: converting such a double to an integer is undefined.
        const double d = v_->GetDouble();
        if (std::fabs(d) >= 9.2e18)
            return true;
        return d == std::trunc(d) && (d < static_cast<double>(min) || d > static_cast<double>(max));
    }
    if (v_->IsString()) {
        const char* s = v_->GetString();
        char* end = nullptr;
        errno = 0;
        const long long n = strtoll(s, &end, 10);
        if (end == s || *end != '\0')
            return false;
        // ERANGE matters when the bounds are those of int64_t: strtoll then returns the nearest
        // limit, which the two comparisons would let through.
        return errno == ERANGE || n < min || n > max;
    }
    return false;
}

void JNode::LogOutOfRange(const char* name, int64_t def) const {
    const std::string text = AsString();
    ORV_CORE_LOG(LOG_WARN, "%s value %.64s out of range, %lld used", name ? name : "", text.c_str(),
                 static_cast<long long>(def));
}

int32_t JNode::ValueI32(const char* name, int32_t def) const {
    const JNode m = Member(name);
    if (m.IntegerOutside(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
        m.LogOutOfRange(name, def);
    return m.AsI32(def);
}

int64_t JNode::ValueI64(const char* name, int64_t def) const {
    const JNode m = Member(name);
    if (m.IntegerOutside(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()))
        m.LogOutOfRange(name, def);
    return m.AsI64(def);
}

bool JNode::AsBool(bool def) const {
    return IsBool() ? v_->GetBool() : def;
}

std::string JNode::ToString(bool pretty) const {
    if (!v_)
        return std::string();
    rapidjson::StringBuffer sb;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
        v_->Accept(w);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        v_->Accept(w);
    }
    return std::string(sb.GetString(), sb.GetSize());
}

// Keeps the value's pointer, not the node, so container may be a temporary. A scalar or invalid
// node leaves c_ null and the first Next() returns false.
JNode::Iterator::Iterator(const JNode& container)
    : c_(container.IsArray() || container.IsObject() ? container.v_ : nullptr) {}

bool JNode::Iterator::Next() {
    if (!c_)
        return false;
    if (c_->IsArray()) {
        if (next_ >= c_->Size())
            return false;
        cur_ = JNode(&(*c_)[static_cast<rapidjson::SizeType>(next_++)]);
        return true;
    }
    if (next_ >= c_->MemberCount())
        return false;
    auto m = c_->MemberBegin() + static_cast<ptrdiff_t>(next_++);
    cur_ = JNode(&m->value);
    // Points into the document, like cur_, and must not be used after the document is gone.
    name_ = m->name.GetString();
    return true;
}

}  // namespace halden_orvane
