/*
 * Writes JSON text step by step into one buffer and checks that the calls nest properly. Values
 * and Start calls go through Impl::Key, which decides from the innermost open container whether a
 * name is needed and the value allowed; End calls check the same stack. The first refused call
 * sets failed, after which nothing more is written, and IsComplete tells whether the text is
 * finished.
 */
#include "utilif/JsonBuilder.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <vector>

#include "utilif/JNode.h"

namespace halden_orvane {

using CompactWriter = rapidjson::Writer<rapidjson::StringBuffer>;
using PrettyWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// The constructor sets exactly one of compact and pretty. Both write into sb, which is declared
// first so that it outlives them.
struct JsonBuilder::Impl {
    rapidjson::StringBuffer sb;
    std::unique_ptr<CompactWriter> compact;
    std::unique_ptr<PrettyWriter> pretty;
    // True for an object, false for an array; the last entry is the innermost container.
    std::vector<bool> inObject;  // one entry per open container
    bool failed = false;
    bool topWritten = false;

    // RapidJSON's writers have no virtual methods, so each step is a generic lambda compiled for
    // both types and run on the one that exists.
    template <class F>
    void Write(F&& f) {
        if (pretty)
            f(*pretty);
        else
            f(*compact);
    }

    // Writes the member name when inside an object; false when the value must be refused.
    bool Key(const char* name) {
        if (failed)
            return false;
        if (inObject.empty()) {
            // A second top-level value would make the text invalid JSON.
            if (topWritten) {
                failed = true;
                return false;
            }
            // Set for a container as well as a scalar, so after a finished "{}" another top-level
            // value is refused.
            topWritten = true;
            return true;
        }
        if (!inObject.back())
            return true;
        if (!name) {
            failed = true;
            return false;
        }
        Write([&](auto& w) { w.Key(name, static_cast<rapidjson::SizeType>(strlen(name))); });
        return true;
    }

    // One scalar or copied value under name.
    template <class F>
    void Value(const char* name, F&& f) {
        if (Key(name))
            Write(f);
    }
};

JsonBuilder::JsonBuilder(bool pretty) : d_(std::make_unique<Impl>()) {
    if (pretty) {
        d_->pretty = std::make_unique<PrettyWriter>(d_->sb);
        d_->pretty->SetIndent(' ', 4);
    } else {
        d_->compact = std::make_unique<CompactWriter>(d_->sb);
    }
}

JsonBuilder::~JsonBuilder() = default;

JsonBuilder& JsonBuilder::StartObject(const char* name) {
    // Key must run before the push because the name belongs to the enclosing container; pushed
    // first, a top-level object would demand a name for itself.
    if (d_->Key(name)) {
        d_->Write([](auto& w) { w.StartObject(); });
        d_->inObject.push_back(true);
    }
    return *this;
}

JsonBuilder& JsonBuilder::EndObject() {
    // Ending an array this way, or ending with nothing open, fails the builder instead of writing
    // an unmatched brace.
    if (d_->failed || d_->inObject.empty() || !d_->inObject.back()) {
        d_->failed = true;
        return *this;
    }
    d_->Write([](auto& w) { w.EndObject(); });
    d_->inObject.pop_back();
    return *this;
}

JsonBuilder& JsonBuilder::StartArray(const char* name) {
    if (d_->Key(name)) {
        d_->Write([](auto& w) { w.StartArray(); });
        d_->inObject.push_back(false);
    }
    return *this;
}

JsonBuilder& JsonBuilder::EndArray() {
    if (d_->failed || d_->inObject.empty() || d_->inObject.back()) {
        d_->failed = true;
        return *this;
    }
    d_->Write([](auto& w) { w.EndArray(); });
    d_->inObject.pop_back();
    return *this;
}

JsonBuilder& JsonBuilder::Int(const char* name, int32_t v) {
    d_->Value(name, [&](auto& w) { w.Int(v); });
    return *this;
}

JsonBuilder& JsonBuilder::Int64(const char* name, int64_t v) {
    d_->Value(name, [&](auto& w) { w.Int64(v); });
    return *this;
}

JsonBuilder& JsonBuilder::Uint(const char* name, uint32_t v) {
    d_->Value(name, [&](auto& w) { w.Uint(v); });
    return *this;
}

JsonBuilder& JsonBuilder::Uint64(const char* name, uint64_t v) {
    d_->Value(name, [&](auto& w) { w.Uint64(v); });
    return *this;
}

JsonBuilder& JsonBuilder::Double(const char* name, double v) {
    d_->Value(name, [&](auto& w) { w.Double(v); });
    return *this;
}

JsonBuilder& JsonBuilder::Bool(const char* name, bool v) {
    d_->Value(name, [&](auto& w) { w.Bool(v); });
    return *this;
}

JsonBuilder& JsonBuilder::Null(const char* name) {
    d_->Value(name, [](auto& w) { w.Null(); });
    return *this;
}

JsonBuilder& JsonBuilder::String(const char* name, const char* text, int length) {
    if (!text) {
        text = "";
        length = 0;
    }
    // With an explicit length the text need not end in NUL and may contain one.
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    d_->Value(name, [&](auto& w) { w.String(text, static_cast<rapidjson::SizeType>(n)); });
    return *this;
}

JsonBuilder& JsonBuilder::Node(const char* name, const JNode& node) {
    if (!node.IsValid())
        return Null(name);
    // Accept replays the value as writer events, so it takes on this builder's compact or pretty
    // layout whatever the source text looked like.
    d_->Value(name, [&](auto& w) { node.Get()->Accept(w); });
    return *this;
}

std::string JsonBuilder::ToString() const {
    return std::string(d_->sb.GetString(), d_->sb.GetSize());
}

bool JsonBuilder::IsComplete() const {
    // A builder that has written nothing is not complete either, since topWritten is still false.
    return !d_->failed && d_->inObject.empty() && d_->topWritten;
}

bool JsonBuilder::Failed() const {
    return d_->failed;
}

}  // namespace halden_orvane
