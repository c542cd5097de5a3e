// The HTTP head scanner on its own: what it makes of heads at the edges of
// its bounds and of fields a proxy could read otherwise, and the same
// verdict however the head is cut into packets (whole, a byte at a time, at
// every point in two).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/HttpHeadScanner.h"

namespace {

using zelvo::HttpHeadScanner;
using EHead = HttpHeadScanner::EHead;

// Small bounds, so that the cases can reach each edge with short heads; the cases compute their
// sizes from these.
constexpr size_t kMaxBytes = 1024;
constexpr size_t kMaxFields = 8;
constexpr size_t kPoolRoom = 4096;

struct HeadCase {
    const char* name;
    std::string head;
    EHead verdict;
    // Compared with the scanner's answer only where the verdict is Complete. For the other
    // verdicts the test asks just that whole and byte-by-byte feeding agree.
    bool statesBody = false;
};

// Gives count header lines without the empty line that ends a head; the caller adds it.
std::string headFields(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "h" + std::to_string(i) + ": v\r\n";
    return text;
}

// Query arguments and cookies share the bound of 8 with the header fields. Three arguments and 5
// fields make 8 and pass, a sixth field is too many. A Cookie header counts itself and its three
// cookies, so 4 more fields fit and 5 do not.
std::vector<HeadCase> headCases() {
    // These 17 bytes count towards the byte bound. With "X: " and the two line ends that is 24, so
    // a value of 1000 bytes makes exactly 1024 and passes, and 1001 is too large.
    const std::string get = "GET /a HTTP/1.1\r\n";
    return {
        {"a plain head", get + "Host: a\r\n\r\n", EHead::Complete},
        {"LF alone ends lines", "GET /a HTTP/1.1\nHost: a\n\n", EHead::Complete},
        {"empty lines before the request line", "\r\n\r\n" + get + "Host: a\r\n\r\n", EHead::Complete},
        {"not ended yet", get + "Host: a\r\n", EHead::Incomplete},
        {"a CR not before LF is a byte of the line", get + "Host: a\rb\r\n\r\n", EHead::Complete},
        {"a length", get + "Content-Length: 5\r\n\r\n", EHead::Complete, true},
        {"a length of 0 states no body", get + "Content-Length: 0\r\n\r\n", EHead::Complete},
        {"the same length twice", get + "Content-Length: 5\r\ncontent-length:5\r\n\r\n", EHead::Complete, true},
        {"spaces before the number", get + "Content-Length: \t 7\r\n\r\n", EHead::Complete, true},
        {"two lengths", get + "Content-Length: 5\r\nContent-Length: 3\r\n\r\n", EHead::BadField},
        {"a list", get + "Content-Length: 5, 3\r\n\r\n", EHead::BadField},
        {"a sign", get + "Content-Length: +5\r\n\r\n", EHead::BadField},
        {"no number", get + "Content-Length:\r\n\r\n", EHead::BadField},
        {"a space after the number", get + "Content-Length: 5 \r\n\r\n", EHead::BadField},
        {"a CR after the number", get + "Content-Length: 5\r\r\n\r\n", EHead::BadField},
        {"19 digits", get + "Content-Length: 1234567890123456789\r\n\r\n", EHead::Complete, true},
        {"20 digits", get + "Content-Length: 12345678901234567890\r\n\r\n", EHead::BadField},
        {"a space in a field name", get + "Content-Length : 5\r\n\r\n", EHead::BadField},
        {"a field without a colon", get + "Host\r\n\r\n", EHead::BadField},
        {"a folded field", get + "Host: a\r\n b\r\n\r\n", EHead::BadField},
        {"chunked", get + "Transfer-Encoding: chunked\r\n\r\n", EHead::Coded},
        {"any coding", get + "TRANSFER-ENCODING: gzip\r\nContent-Length: 3\r\n\r\n", EHead::Coded, true},
        {"a name that only starts like the coding", get + "Transfer-Encodin: x\r\n\r\n", EHead::Complete},
        {"fields up to the bound", get + headFields(kMaxFields) + "\r\n", EHead::Complete},
        {"one field too many", get + headFields(kMaxFields + 1) + "\r\n", EHead::TooManyFields},
        {"query arguments count", "GET /a?x=1&y=2&z=3 HTTP/1.1\r\n" + headFields(kMaxFields - 3) + "\r\n", EHead::Complete},
        {"query arguments past the bound", "GET /a?x=1&y=2&z=3 HTTP/1.1\r\n" + headFields(kMaxFields - 2) + "\r\n",
         EHead::TooManyFields},
        {"an ampersand after the target is no argument", "GET /a?x=1 H&&&&&&&&&\r\n" + headFields(kMaxFields - 1) + "\r\n",
         EHead::Complete},
        {"cookies count", get + "Cookie: a=1; b=2; c=3\r\n" + headFields(kMaxFields - 4) + "\r\n", EHead::Complete},
        {"cookies past the bound", get + "Cookie: a=1; b=2; c=3\r\n" + headFields(kMaxFields - 3) + "\r\n",
         EHead::TooManyFields},
        {"bytes up to the bound", get + "X: " + std::string(kMaxBytes - get.size() - 7, 'a') + "\r\n\r\n",
         EHead::Complete},
        {"one byte past the bound", get + "X: " + std::string(kMaxBytes - get.size() - 6, 'a') + "\r\n\r\n",
         EHead::TooLarge},
        {"an endless line", get + "X: " + std::string(3 * kMaxBytes, 'a'), EHead::TooLarge},
        {"records beside the bytes past the pool",
         get + "Cookie: " + std::string(700, 'c') + "\r\n" + "X: " + std::string(150, 'a') + "\r\n\r\n",
         EHead::TooLarge},
    };
}

TEST(HttpHeadScanner, EveryHeadHasOneVerdictHoweverItIsCut) {
    // A cookie header counts twice against the pool: a room that fits the
    // bytes once but not twice.
    constexpr size_t kRoom = 2000;
    for (const HeadCase& one : headCases()) {
        SCOPED_TRACE(one.name);
        // The case is picked by the word "pool" in its name, so renaming it changes its room. Its
        // head is 884 bytes, under the bound of 1024, so TooLarge can only come from the smaller
        // room.
        const size_t room = std::string(one.name).find("pool") != std::string::npos ? kRoom : kPoolRoom;
        HttpHeadScanner whole(kMaxBytes, kMaxFields, room);
        EXPECT_EQ(whole.feed(one.head), one.verdict);
        // A head refused part way need not have reached its length field, so the table's value is
        // held only against complete heads.
        if (one.verdict == EHead::Complete) EXPECT_EQ(whole.statesBody(), one.statesBody);

        HttpHeadScanner trickled(kMaxBytes, kMaxFields, room);
        // The view points at the loop's own copy of one byte, gone after the step, so the scanner
        // has to keep what it needs itself. Feeding goes on after a verdict such as TooLarge,
        // which later bytes must not change.
        for (char byte : one.head) trickled.feed(std::string_view(&byte, 1));
        EXPECT_EQ(trickled.verdict(), one.verdict) << "a byte at a time";
        EXPECT_EQ(trickled.statesBody(), whole.statesBody()) << "a byte at a time";

        // Both pieces hold at least one byte, so the cuts fall inside line ends, names and numbers
        // too. The first cut that differs ends the whole test, which keeps a long head from
        // reporting thousands of failures.
        for (size_t cut = 1; cut < one.head.size(); ++cut) {
            HttpHeadScanner twice(kMaxBytes, kMaxFields, room);
            twice.feed(std::string_view(one.head).substr(0, cut));
            twice.feed(std::string_view(one.head).substr(cut));
            ASSERT_EQ(twice.verdict(), one.verdict) << "cut at " << cut;
        }
    }
}

// Bytes after the empty line (a body, a second request) are not looked at.
TEST(HttpHeadScanner, BytesAfterTheHeadAreNotScanned) {
    HttpHeadScanner scanner(kMaxBytes, kMaxFields, kPoolRoom);
    // The text behind the empty line would give Coded if it were read as a field.
    EXPECT_EQ(scanner.feed("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcTransfer-Encoding: chunked\r\n\r\n"),
              EHead::Complete);
    // 4096 more bytes are four times the byte bound: Complete is final, and what follows is not
    // counted either.
    EXPECT_EQ(scanner.feed(std::string(4 * kMaxBytes, 'x')), EHead::Complete);
    // The length of 3 read in the head still stands after the later feed.
    EXPECT_TRUE(scanner.statesBody());
}

}  // namespace
