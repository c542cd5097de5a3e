/*
 * Checks the CRC-32, MD5 and UUID helpers against known values, and that data fed in pieces gives
 * the same result as data fed whole. The CRC state belongs to the caller and is passed by
 * reference: a last argument of true starts afresh, false carries on from the state.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/Crc32.h"
#include "core/Md5.h"
#include "core/Uuid.h"

namespace {

TEST(Crc32, KnownVectorAndSplitBuffersAgreeWithStream) {
    const std::string text = "123456789";
    uint32_t state = 0;
    // 0xCBF43926 is the standard CRC-32 check value for the text "123456789".
    EXPECT_EQ(zelvo::crc32Calc(state, text.data(), text.size(), true), 0xCBF43926u);

    uint32_t split = 0;
    zelvo::crc32Calc(split, text.data(), 4, true);
    // Continues with "56789" from the state that "1234" left behind.
    EXPECT_EQ(zelvo::crc32Calc(split, text.data() + 4, text.size() - 4, false), 0xCBF43926u);

    std::istringstream stream(text);
    EXPECT_EQ(zelvo::calcStreamRangeCrc32(stream, 0, text.size()), 0xCBF43926u);
    // Reads the same stream again, so the earlier read must not affect where this one starts.
    EXPECT_EQ(zelvo::streamCrc32(stream, false), 0xCBF43926u);

    // A range in the middle and a stream longer than one 10240-byte chunk.
    std::string big(25000, '\0');
    // Neighbouring bytes differ, so a range that starts or ends one byte off changes the result.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    uint32_t s = 0;
    uint32_t expected = zelvo::crc32Calc(s, big.data() + 100, 24000, true);
    std::istringstream bigStream(big);
    // The end is exclusive: 100 to 24100 covers the 24000 bytes summed above, which takes more
    // than two chunks.
    EXPECT_EQ(zelvo::calcStreamRangeCrc32(bigStream, 100, 24100), expected);
}

TEST(Crc32, ResetAndStoreSetTheState) {
    uint32_t state = 5;
    zelvo::crc32Reset(state);
    EXPECT_EQ(state, 0xFFFFFFFFu);
    zelvo::storeInt32(state, 0x1234);
    EXPECT_EQ(state, 0x1234u);
    zelvo::storeInt32(state, 0xFFFFFFFF);
    // Storing all ones equals a reset, so the call with false still gives the full check value.
    EXPECT_EQ(zelvo::crc32Calc(state, "123456789", 9, false), 0xCBF43926u);
}

TEST(Crc32, StreamLeavingOutTheStoredCrc) {
    uint32_t s = 0;
    std::istringstream four(std::string("\x01\x02\x03\x04", 4));
    // The last four bytes count as the stored CRC. Nothing is left of a four byte stream, and the
    // CRC of no data is 0.
    EXPECT_EQ(zelvo::streamCrc32(four, true), 0u);
    std::istringstream five(std::string("\x41\x02\x03\x04\x05", 5));
    // Of five bytes only the first, 0x41, is summed.
    EXPECT_EQ(zelvo::streamCrc32(five, true), zelvo::crc32Calc(s, "\x41", 1, true));
    // The stream's error state (end reached) does not spoil a second call.
    EXPECT_EQ(zelvo::streamCrc32(five, true), zelvo::crc32Calc(s, "\x41", 1, true));
}

TEST(Md5, Rfc1321Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, digest] : cases) {
        auto context = zelvo::md5Init();
        ASSERT_TRUE(context);
        // Fed in two pieces to show updates accumulate.
        size_t half = input.size() / 2;
        // "abc" is split into 1 and 2 bytes, the 80 digits into 40 and 40, so there the second
        // update crosses MD5's 64 byte block boundary.
        zelvo::md5Update(context.get(), input.data(), half);
        zelvo::md5Update(context.get(), input.data() + half, input.size() - half);
        EXPECT_EQ(zelvo::md5FinalHex(context.get()), digest) << input;
        EXPECT_EQ(zelvo::md5Hex(input.data(), input.size()), digest);
    }
}

TEST(Uuid, TextForms) {
    zelvo::UuidBytes zero{};
    EXPECT_EQ(zelvo::uuidToString(zero, "-", true), "00000000-0000-0000-0000-000000000000");
    zelvo::UuidBytes bytes;
    // Bytes run from 0xA0 to 0xAF, all different, so a swapped byte or misplaced dash shows in the
    // text.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(zelvo::uuidToString(bytes, "-", true), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    EXPECT_EQ(zelvo::uuidToString(bytes, "", false), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_NE(zelvo::generateUuid(), zelvo::generateUuid());
}

}  // namespace
