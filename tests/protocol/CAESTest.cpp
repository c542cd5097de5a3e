/*
 * Checks the AES-128 class against a published vector, against itself and against the key setting.
 * A CAES built from a pointer uses those 16 bytes, while a default-built one takes its key from
 * the configuration, so tests of the second kind work on a temporary root. Data is changed in
 * place, and a refused length shows only as unchanged bytes and a line on stdout. The configured
 * key is cached across objects, so a changed setting needs a cache reset before the next CAES().
 */
#include "protocol/CAES.h"

#include <gtest/gtest.h>

#include "platform/PropertyStore.h"
#include "tests/support/TestSupport.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

// Reads two digits per byte, so "00ff" gives {0x00, 0xff}. A leftover odd digit at the end is
// dropped.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        unsigned v = 0;
        std::sscanf(text + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace

TEST(CAES, MatchesFips197AppendixC1) {
    auto key = hex("000102030405060708090a0b0c0d0e0f");
    auto block = hex("00112233445566778899aabbccddeeff");
    CAES aes(key.data());
    aes.Aes(block.data(), 16);
    EXPECT_EQ(block, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    // Decrypting with a second object shows that nothing has to carry over from the encrypting one
    // but the key.
    CAES other(key.data());
    other.DeAes(block.data(), 16);
    EXPECT_EQ(block, hex("00112233445566778899aabbccddeeff"));
}

TEST(CAES, RoundTripsWithTheProgramKeyBlockByBlock) {
    zelvotest::TempRoot root;
    std::array<uint8_t, 32> plain{};
    // Both 16-byte halves get the same letters 'a' to 'p', which the comparison of the cipher
    // halves below relies on.
    for (size_t i = 0; i < 16; ++i) plain[i] = plain[16 + i] = static_cast<uint8_t>('a' + i);
    auto buf = plain;
    CAES().Aes(buf.data(), 32);
    EXPECT_NE(0, std::memcmp(buf.data(), plain.data(), 32));
    // No chaining: equal plain blocks give equal cipher blocks.
    EXPECT_EQ(0, std::memcmp(buf.data(), buf.data() + 16, 16));
    CAES().DeAes(buf.data(), 32);
    EXPECT_EQ(buf, plain);
}

TEST(CAES, RefusesLengthsThatAreNotWholeBlocks) {
    zelvotest::TempRoot root;
    struct Case {
        int len;
        const char* printed;  // nullptr: nothing printed
    } cases[] = {
        {20, "The length of the plaintext character must be a multiple of 16,now len = 20"},
        {0, "The length of the plaintext character must be a multiple of 16,now len = 0"},
        {-5, "The length of the plaintext character must be a multiple of 16,now len = -5"},
        {-16, nullptr},
    };
    // -5 is reported like 20 and 0, but -16 divides evenly by 16, so it gets past the length check
    // without a message. There the unchanged buffer is the only sign that no block was processed.
    for (const auto& c : cases) {
        std::array<uint8_t, 32> buf{};
        buf.fill(0x5a);
        auto before = buf;
        testing::internal::CaptureStdout();
        CAES().Aes(buf.data(), c.len);
        // Output still buffered by stdio has to reach the capture before it is read back.
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(buf, before) << c.len;
        if (c.printed)
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        else
            EXPECT_TRUE(out.empty()) << out;
    }
    std::array<uint8_t, 20> buf{};
    testing::internal::CaptureStdout();
    CAES().DeAes(buf.data(), 20);
    std::fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "The length of the ciphertext character must be a multiple of 16,now len = 20"),
              std::string::npos);
}

TEST(CAES, GaloisMultiplicationAgreesWithTheFixedFactors) {
    for (int s = 0; s < 256; ++s) {
        EXPECT_EQ(CAES::GFMul(9, s), CAES::GFMul9(s));
        EXPECT_EQ(CAES::GFMul(11, s), CAES::GFMul11(s));
        EXPECT_EQ(CAES::GFMul(13, s), CAES::GFMul13(s));
        EXPECT_EQ(CAES::GFMul(14, s), CAES::GFMul14(s));
        // The inverse table must undo the forward one for every byte value, or decryption could
        // not restore the plain text.
        EXPECT_EQ(CAES::getNumFromS1Box(CAES::getNumFromSBox(s)), s);
    }
    EXPECT_EQ(CAES::GFMul(0x57, 0x83), 0xc1);  // FIPS-197 section 4.2
}

TEST(CAES, KeyComesFromTheSettingWhenItHoldsSixteenCharacters) {
    zelvotest::TempRoot root;
    CAES::resetKeyCacheForTesting();
    std::array<uint8_t, 16> withDefault{}, withSetting{}, withBadSetting{};
    CAES().Aes(withDefault.data(), 16);

    ASSERT_TRUE(platform::setProperty("persist.zelvo.aeskey", "0123456789012345"));
    CAES::resetKeyCacheForTesting();
    EXPECT_EQ(CAES::configuredKey(), "0123456789012345");
    CAES().Aes(withSetting.data(), 16);
    CAES expected(reinterpret_cast<const uint8_t*>("0123456789012345"));
    std::array<uint8_t, 16> reference{};
    expected.Aes(reference.data(), 16);
    EXPECT_EQ(withSetting, reference);
    EXPECT_NE(withSetting, withDefault);

    // Five characters are not a usable key, so the result must equal the one from the default key,
    // not one from a padded "short".
    ASSERT_TRUE(platform::setProperty("persist.zelvo.aeskey", "short"));
    CAES::resetKeyCacheForTesting();
    CAES().Aes(withBadSetting.data(), 16);
    EXPECT_EQ(withBadSetting, withDefault);
    // Drops the cached key so that later tests in this process look it up afresh.
    CAES::resetKeyCacheForTesting();
}
