#include <gtest/gtest.h>

#include <string>

#include "platform/Charset.h"

namespace {

TEST(Charset, Gb2312RoundTrip) {
    const std::string gb("\xC4\xE3\xBA\xC3", 4);  // "你好"
    const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
    EXPECT_EQ(zelvo::gb2312ToUtf8(gb), utf8);
    EXPECT_EQ(zelvo::utf8ToGb2312(utf8), gb);
    EXPECT_EQ(zelvo::utf8CStrToGb2312(utf8.c_str()), gb);
    const std::string mixed = "Screen 1 \xE5\xB1\x8F\xE5\xB9\x95";  // "屏幕"
    EXPECT_EQ(zelvo::gb2312ToUtf8(zelvo::utf8ToGb2312(mixed)), mixed);
    EXPECT_EQ(zelvo::utf8ToGb2312(""), "");
}

TEST(Charset, InvalidInputGivesEmptyText) {
    EXPECT_EQ(zelvo::gb2312ToUtf8(std::string("ab\xC4\x20", 4)), "");  // broken pair
    EXPECT_EQ(zelvo::gb2312ToUtf8(std::string("ab\xC4", 3)), "");      // cut pair
    EXPECT_EQ(zelvo::utf8ToGb2312("\xFF\xFE"), "");
    EXPECT_EQ(zelvo::utf8CStrToGb2312(nullptr), "");
    char out[8];
    EXPECT_EQ(zelvo::convertCharset("no-such-code", "utf-8", "a", 1, out, sizeof out), -1);
}

TEST(Charset, FullOutputNeverWritesPastTheBuffer) {
    // Exactly as many bytes as the buffer holds: the terminator needs one more,
    // so the conversion reports no room instead of overrunning.
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(zelvo::convertCharset("utf-8", "gb2312", "abcd", 4, out, sizeof out), -1);
    EXPECT_EQ(zelvo::convertCharset("utf-8", "gb2312", "abc", 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "abc");
}

}  // namespace
