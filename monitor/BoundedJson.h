#pragma once
// JSON texts from outside (web request bodies, loaded monitoring settings)
// parsed with a bound on their nesting: the parser, the writers and copies of
// a value recurse once per level, so a short text of nothing but brackets
// would otherwise overflow the stack of the thread that reads it.
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace monitor {

// The deepest nesting of a request body, and of a saved document its loader
// takes (the root object is level 1). Far above the deepest settings record
// the web interface sends.
inline constexpr unsigned kMaxJsonDepth = 64;

namespace detail {

// Counts open objects and arrays; stops the reader once they nest too deep.
struct JsonDepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonDepthCheck> {
    unsigned depth = 0;
    unsigned maxDepth = kMaxJsonDepth;
    bool StartObject() { return ++depth <= maxDepth; }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool StartArray() { return ++depth <= maxDepth; }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        return true;
    }
};

// Builds an object member by member from the reader's events, without
// recursion; a member whose value would nest the object deeper than
// `maxDepth` is left out whole and its name kept in `dropped`.
template <class Value>
struct BoundedMemberBuilder {
    using Ch = char;
    using Allocator = typename Value::AllocatorType;

    struct Open {
        Value value;
        Value key;  // objects: the name of the member being read
    };

    BoundedMemberBuilder(Allocator& allocator, unsigned maxDepth) : m_allocator(allocator), m_maxDepth(maxDepth) {
        m_open.reserve(maxDepth + 1);
    }

    bool Null() { return scalar(Value()); }
    bool Bool(bool b) { return scalar(Value(b)); }
    bool Int(int i) { return scalar(Value(i)); }
    bool Uint(unsigned u) { return scalar(Value(u)); }
    bool Int64(int64_t i) { return scalar(Value(i)); }
    bool Uint64(uint64_t u) { return scalar(Value(u)); }
    bool Double(double d) { return scalar(Value(d)); }
    bool RawNumber(const Ch* str, rapidjson::SizeType length, bool) { return scalar(Value(str, length, m_allocator)); }
    bool String(const Ch* str, rapidjson::SizeType length, bool) { return scalar(Value(str, length, m_allocator)); }
    bool Key(const Ch* str, rapidjson::SizeType length, bool) {
        if (m_skipping) return true;
        if (m_open.size() == 1) m_memberName.assign(str, length);
        m_open.back().key.SetString(str, length, m_allocator);
        return true;
    }
    bool StartObject() { return open(rapidjson::kObjectType); }
    bool StartArray() { return open(rapidjson::kArrayType); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    Value root;  // the whole object, once read
    std::vector<std::string> dropped;

private:
    bool scalar(Value&& value) {
        if (m_level == 0) return false;  // the text is no object
        if (!m_skipping) add(std::move(value));
        return true;
    }
    bool open(rapidjson::Type type) {
        if (m_level == 0 && type != rapidjson::kObjectType) return false;
        ++m_level;
        if (m_skipping) return true;
        if (m_level > m_maxDepth) {
            // The member of the root being read goes whole: what was read of
            // it is within the bound and freed here.
            m_skipping = true;
            m_open.resize(1);
            dropped.push_back(m_memberName);
            return true;
        }
        m_open.push_back({Value(type), Value()});
        return true;
    }
    bool close() {
        --m_level;
        if (m_skipping) {
            m_skipping = m_level > 1;
            return true;
        }
        Value value(std::move(m_open.back().value));
        m_open.pop_back();
        if (m_open.empty()) {
            root = std::move(value);
        } else {
            add(std::move(value));
        }
        return true;
    }
    void add(Value&& value) {
        Open& top = m_open.back();
        if (top.value.IsObject()) {
            top.value.AddMember(top.key, value, m_allocator);
        } else {
            top.value.PushBack(value, m_allocator);
        }
    }

    Allocator& m_allocator;
    unsigned m_maxDepth;
    unsigned m_level = 0;
    bool m_skipping = false;
    std::string m_memberName;
    std::vector<Open> m_open;
};

}  // namespace detail

// Parses the `length` bytes at `text` into `doc`. False, with `doc` left as
// it was, when the text nests deeper than `maxDepth`; otherwise whether
// the parse (with rapidjson's `parseFlags`) succeeded.
template <unsigned parseFlags = rapidjson::kParseDefaultFlags, class Document>
bool parseBoundedJson(Document& doc, const char* text, size_t length, unsigned maxDepth = kMaxJsonDepth) {
    {
        // Without recursion, so the check itself stays within the stack.
        rapidjson::MemoryStream memory(text, length);
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
        detail::JsonDepthCheck check;
        check.maxDepth = maxDepth;
        rapidjson::Reader reader;
        const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(input, check);
        if (result.Code() == rapidjson::kParseErrorTermination) return false;
    }
    doc.template Parse<parseFlags>(text, length);
    return !doc.HasParseError();
}

// Parses `text`, one JSON object, into `doc` member by member: a member whose
// value would nest the object deeper than `maxDepth` is left out, its name
// appended to `dropped`, and the others kept in their order. False, with
// `doc` left as it was, when the text is no JSON object.
template <class Document>
bool parseBoundedMembers(Document& doc, const char* text, size_t length, std::vector<std::string>& dropped,
                         unsigned maxDepth = kMaxJsonDepth) {
    using Value = typename Document::ValueType;
    rapidjson::MemoryStream memory(text, length);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    detail::BoundedMemberBuilder<Value> builder(doc.GetAllocator(), maxDepth);
    rapidjson::Reader reader;
    if (reader.Parse<rapidjson::kParseIterativeFlag>(input, builder).IsError() || !builder.root.IsObject())
        return false;
    static_cast<Value&>(doc) = std::move(builder.root);
    dropped.insert(dropped.end(), builder.dropped.begin(), builder.dropped.end());
    return true;
}

// How deep `value` nests: 0 for a number, string, boolean or null, 1 for an
// object or array of those, and one more for each level inside. Recurses
// once per level: for values parsed within a bound.
template <class Value>
unsigned jsonNesting(const Value& value) {
    unsigned deepest = 0;
    if (value.IsObject()) {
        for (const auto& member : value.GetObject()) deepest = std::max(deepest, jsonNesting(member.value));
    } else if (value.IsArray()) {
        for (const auto& element : value.GetArray()) deepest = std::max(deepest, jsonNesting(element));
    } else {
        return 0;
    }
    return deepest + 1;
}

}  // namespace monitor
