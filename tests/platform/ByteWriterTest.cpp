#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/ByteWriter.h"

namespace {

// What the writer puts at the very end of a buffer reads back the same through
// ByteReader, in both byte orders.
TEST(ByteWriter, ValuesAtTheEndOfABufferReadBackThroughByteReader) {
    std::vector<uint8_t> b(10, 0xEE);
    zelvo::putLe32(b.data(), 0x11223344);
    zelvo::putBe16(b.data() + 4, 0xA1B2);
    zelvo::putLe16(b, 6, 0xC3D4);
    zelvo::putLe16(b.data() + 8, 0xFFFF);
    EXPECT_EQ(b, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0xA1, 0xB2, 0xD4, 0xC3, 0xFF, 0xFF}));

    zelvo::ByteReader in(b);
    EXPECT_EQ(in.u32le(), 0x11223344u);
    EXPECT_EQ(in.u16be(), 0xA1B2u);
    EXPECT_EQ(in.u16le(), 0xC3D4u);
    EXPECT_EQ(in.u16le(), 0xFFFFu);
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.remaining(), 0u);

    std::vector<uint8_t> grown{0x01};
    zelvo::appendBe32(grown, 0xDEADBEEF);
    zelvo::appendLe32(grown, 0xDEADBEEF);
    zelvo::ByteReader again(grown);
    again.skip(1);
    EXPECT_EQ(again.u32be(), 0xDEADBEEFu);
    EXPECT_EQ(again.u32le(), 0xDEADBEEFu);
    EXPECT_EQ(again.remaining(), 0u);
}

// A vector write that does not fit, also one whose offset would wrap, throws
// and leaves the vector as it was; it never grows the vector.
TEST(ByteWriter, AVectorWritePastTheEndThrowsAndChangesNothing) {
    const std::vector<uint8_t> before{1, 2, 3, 4, 5};
    const size_t huge = std::numeric_limits<size_t>::max();
    struct Case {
        const char* name;
        void (*write)(std::vector<uint8_t>&, size_t);
        size_t at;
    };
    const Case cases[] = {
        {"16 bits over the last byte", [](std::vector<uint8_t>& b, size_t at) { zelvo::putLe16(b, at, 0xFFFF); }, 4},
        {"32 bits over the last byte", [](std::vector<uint8_t>& b, size_t at) { zelvo::putLe32(b, at, ~0u); }, 2},
        {"offset past the end", [](std::vector<uint8_t>& b, size_t at) { zelvo::putLe16(b, at, 0xFFFF); }, 6},
        {"offset that wraps", [](std::vector<uint8_t>& b, size_t at) { zelvo::putLe32(b, at, ~0u); }, huge - 1},
        {"three bytes over the end", [](std::vector<uint8_t>& b, size_t at) { zelvo::putLe(b, at, ~0u, 3); }, 3},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = before;
        EXPECT_THROW(c.write(b, c.at), std::out_of_range) << c.name;
        EXPECT_EQ(b, before) << c.name;
    }
}

// A chosen width writes only its bytes: a 3-byte colour leaves the fourth
// byte alone, bytes past the fourth are 0.
TEST(ByteWriter, AChosenWidthWritesOnlyItsBytes) {
    std::vector<uint8_t> b(6, 0xEE);
    zelvo::putLe(b, 0, 0x00AABBCC, 3);
    EXPECT_EQ(b, (std::vector<uint8_t>{0xCC, 0xBB, 0xAA, 0xEE, 0xEE, 0xEE}));
    zelvo::putLe(b.data(), 0x01020304, 6);
    EXPECT_EQ(b, (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x00, 0x00}));
}

}  // namespace
