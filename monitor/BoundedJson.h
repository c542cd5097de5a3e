#pragma once
// JSON texts from outside (web request bodies, loaded monitoring settings)
// parsed with a bound on their nesting: the parser, the writers and copies of
// a value recurse once per level, so a short text of nothing but brackets
// would otherwise overflow the stack of the thread that reads it.
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>

namespace monitor {

// Far above the deepest settings record the web interface sends.
inline constexpr unsigned kMaxJsonDepth = 64;

namespace detail {

// Counts open objects and arrays; stops the reader once they nest too deep.
struct JsonDepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonDepthCheck> {
    unsigned depth = 0;
    bool StartObject() { return ++depth <= kMaxJsonDepth; }
    bool EndObject(rapidjson::SizeType) {
        --depth;
        return true;
    }
    bool StartArray() { return ++depth <= kMaxJsonDepth; }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        return true;
    }
};

}  // namespace detail

// Parses the `length` bytes at `text` into `doc`. False, with `doc` left as
// it was, when the text nests deeper than kMaxJsonDepth; otherwise whether
// the parse (with rapidjson's `parseFlags`) succeeded.
template <unsigned parseFlags = rapidjson::kParseDefaultFlags, class Document>
bool parseBoundedJson(Document& doc, const char* text, size_t length) {
    {
        // Without recursion, so the check itself stays within the stack.
        rapidjson::MemoryStream memory(text, length);
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
        detail::JsonDepthCheck check;
        rapidjson::Reader reader;
        const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(input, check);
        if (result.Code() == rapidjson::kParseErrorTermination) return false;
    }
    doc.template Parse<parseFlags>(text, length);
    return !doc.HasParseError();
}

}  // namespace monitor
