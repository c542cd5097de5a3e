// The bounded JSON parses: a whole text refused past its nesting bound, an
// object read member by member with only the members too deep left out, and
// the nesting of a value as the routes weigh it.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "monitor/BoundedJson.h"

namespace {

using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::CrtAllocator>;

// Gives nesting opening brackets followed by as many closing ones, so arrays(3) is "[[[]]]". The
// text is twice as long as it is deep, which is where the lengths the callers pass come from.
std::string arrays(unsigned nesting) { return std::string(nesting, '[') + std::string(nesting, ']'); }

std::string textOf(const Document& doc) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

TEST(BoundedJson, AWholeTextIsRefusedOnlyPastItsBound) {
    const unsigned bound = monitor::kMaxJsonDepth;
    Document doc;
    EXPECT_TRUE(monitor::parseBoundedJson(doc, arrays(bound).c_str(), bound * 2));
    // An object root tells the outcomes apart: the refused text would have left an array, so
    // IsObject() afterwards shows the document was not touched.
    doc.SetObject();
    EXPECT_FALSE(monitor::parseBoundedJson(doc, arrays(bound + 1).c_str(), bound * 2 + 2));
    EXPECT_TRUE(doc.IsObject()) << "left as it was";
    // The fourth argument takes the place of the default bound: three levels still pass at 3, four
    // do not.
    EXPECT_TRUE(monitor::parseBoundedJson(doc, arrays(3).c_str(), 6, 3));
    EXPECT_FALSE(monitor::parseBoundedJson(doc, arrays(4).c_str(), 8, 3));
}

TEST(BoundedJson, MembersTooDeepAreLeftOutAndTheOthersKeptInOrder) {
    const unsigned bound = monitor::kMaxJsonDepth;
    // For a refused text, `kept` is not read and `dropped` must be empty. One level too many
    // anywhere in a member costs the whole top-level member: with "deep" past the bound, all of
    // "a" goes and "b" stays.
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
        std::string kept;  // the document after, written compactly
        std::vector<std::string> dropped;
    } cases[] = {
        {"every member within", R"({"a":{"x":[1,2.5,"s",null,true]},"b":[],"c":5})", true,
         R"({"a":{"x":[1,2.5,"s",null,true]},"b":[],"c":5})", {}},
        // The root is level 1: a member holding bound - 1 levels reaches the bound.
        {"a member at the bound", R"({"a":)" + arrays(bound - 1) + "}", true, R"({"a":)" + arrays(bound - 1) + "}",
         {}},
        {"a member one past it", R"({"a":1,"b":)" + arrays(bound) + R"(,"c":{"k":"v"}})", true,
         R"({"a":1,"c":{"k":"v"}})", {"b"}},
        {"deep inside an object", R"({"a":{"in":{"deep":)" + arrays(bound) + R"(}},"b":2})", true, R"({"b":2})",
         {"a"}},
        {"far past it", R"({"a":)" + arrays(30000) + R"(,"b":)" + arrays(30000) + R"(,"c":[]})", true, R"({"c":[]})",
         {"a", "b"}},
        {"an empty object", "{}", true, "{}", {}},
        {"an array", "[1]", false, "", {}},
        {"a number", "5", false, "", {}},
        {"text after the object", R"({"a":1} x)", false, "", {}},
        {"cut short", R"({"a":)" + arrays(bound), false, "", {}},
        {"empty", "", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc;
        // The document starts with a member of its own, so each case shows that a parse replaces
        // the old content and a refusal keeps it.
        doc.SetObject();
        doc.AddMember("before", 1, doc.GetAllocator());
        std::vector<std::string> dropped;
        EXPECT_EQ(monitor::parseBoundedMembers(doc, c.text.c_str(), c.text.size(), dropped), c.parsed);
        EXPECT_EQ(textOf(doc), c.parsed ? c.kept : R"({"before":1})");
        EXPECT_EQ(dropped, c.dropped);
    }
}

TEST(BoundedJson, NestingCountsTheLevelsOfAValue) {
    // A scalar counts 0, and a container one more than its deepest child. In the longest text the
    // outer array is 1, the object 2, and the two arrays under "a" are 3 and 4, while the
    // shallower [2] does not add to it.
    struct Case {
        const char* text;
        unsigned nesting;
    } cases[] = {
        {"5", 0},  {"\"s\"", 0}, {"null", 0}, {"[]", 1}, {"{}", 1}, {"[1,[2],{\"a\":[[]]}]", 4},
        {"{\"a\":{\"b\":1}}", 2},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        // Asserted because the nesting of a document that did not parse would say nothing about
        // the text.
        ASSERT_TRUE(monitor::parseBoundedJson(doc, c.text, std::char_traits<char>::length(c.text))) << c.text;
        EXPECT_EQ(monitor::jsonNesting(doc), c.nesting) << c.text;
    }
}

}  // namespace
