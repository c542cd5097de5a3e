#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <thread>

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

// Objects loaded into the process since it started (unloads do not lower it).
unsigned long long objectsLoaded() {
    unsigned long long adds = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            *static_cast<unsigned long long*>(out) = info->dlpi_adds;
            return 1;
        },
        &adds);
    return adds;
}

TEST(Charset, ManyTextsLoadTheConversionModulesOnce) {
    // A save of many screens converts thousands of names one by one: each
    // code's module is loaded once, not loaded and unloaded again per text.
    // The texts alternate codes and failures, on two threads, and still
    // convert as before.
    const std::string gb("\xC4\xE3\xBA\xC3", 4);
    const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
    const auto convertMany = [&] {
        for (int i = 0; i < 200; ++i) {
            // A screen's names as its save writes them: its picture's and
            // logo's (GB2312), then its subtitles' faces (GBK). glibc unloads
            // a module left unused over a few closes of others.
            EXPECT_EQ(zelvo::gb2312ToUtf8(gb), utf8);
            for (int subtitle = 0; subtitle < 3; ++subtitle) EXPECT_EQ(zelvo::gbkToUtf8(gb), utf8);
            EXPECT_EQ(zelvo::utf8ToGbk(utf8), gb);
            EXPECT_EQ(zelvo::gbkToUtf8(std::string("ab\xC4", 3)), "");  // a cut pair leaves no state behind
            EXPECT_EQ(zelvo::utf8ToGb2312(utf8), gb);
        }
    };
    convertMany();  // the modules are loaded by now
    const unsigned long long before = objectsLoaded();
    convertMany();
    std::thread other(convertMany);
    other.join();
    // A new thread opens its own converters: the modules it needs are still
    // loaded while this thread's stay open.
    EXPECT_EQ(objectsLoaded(), before);
}

}  // namespace
