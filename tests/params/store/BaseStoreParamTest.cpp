/*
 * Checks the static helpers that turn device fields into JSON and back. Bytes go to text and
 * return through the same three-character groups; numbers read from JSON are cut or clamped to
 * their field, depending on whether the document held an integer or a float; a value of the wrong
 * kind raises the JSON library's type error. The EDID test runs a whole record through both
 * directions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "device/CVideoSource.h"
#include "params/store/CBaseStoreParam.h"

using Json = CBaseStoreParam::Json;

TEST(BaseStoreParam, ByteTextEncodesThreeCharactersAByte) {
    // Each nibble is added to '0', so A to F come out as the characters after 9: 0xAF becomes ':'
    // (0x3A) and '?' (0x3F), then a space. The 0xEE fill below marks a byte the decoder failed to
    // write.
    const struct {
        std::vector<uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{0xAF, 0x00, 0x5A}, ":? 00 5: "},
        {{'a', 'b', 'c'}, "61 62 63 "},
        {{0xC0, 0xA8, 0x01, 0x0A}, "<0 :8 01 0: "},
    };
    for (const auto& c : cases) {
        std::string text = "left over";
        CBaseStoreParam::bytesToText(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), text);
        EXPECT_EQ(text, c.text);
        std::vector<uint8_t> back(c.bytes.size(), 0xEE);
        CBaseStoreParam::textToBytes(back.data(), static_cast<uint32_t>(back.size()), text);
        EXPECT_EQ(back, c.bytes) << c.text;
    }
    EXPECT_EQ(CBaseStoreParam::stringToText(std::string("a\0b", 3)), "61 00 62 ");
    const uint8_t any = 1;
    std::string empty = "left over";
    // A count of 0 clears the target, while a null source leaves it as it was.
    CBaseStoreParam::bytesToText(&any, 0, empty);
    EXPECT_EQ(empty, "");
    std::string untouched = "kept";
    CBaseStoreParam::bytesToText(nullptr, 3, untouched);
    EXPECT_EQ(untouched, "kept");
}

TEST(BaseStoreParam, DecodingFitsTheFieldAndNeverFails) {
    uint8_t one = 0;
    // 'A' is 0x41 and 'B' is 0x42, so the low nibbles 1 and 2 make 0x12.
    CBaseStoreParam::textToBytes(&one, 1, "AB ");
    EXPECT_EQ(one, 0x12) << "characters are not validated, only their low nibbles count";

    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "7" + std::string(1, char('0' + i % 10)) + " ";
    uint8_t field[32];
    std::memset(field, 0, sizeof(field));
    CBaseStoreParam::textToBytes(field, sizeof(field), forty);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(field[i], 0x70 | (i % 10)) << i;

    std::memset(field, 0, sizeof(field));
    CBaseStoreParam::textToBytes(field, sizeof(field), forty.substr(0, 30));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(field[i], i < 10 ? 0x70 | i : 0) << i;

    // 1 or 2 characters give no byte; 3n + 2 give n.
    uint8_t three[3] = {9, 9, 9};
    CBaseStoreParam::textToBytes(three, 3, "1");
    CBaseStoreParam::textToBytes(three, 3, "12");
    EXPECT_EQ(three[0], 9);
    // Five characters are one whole group and two over, so only the first byte is written; the
    // last group needs its space too.
    CBaseStoreParam::textToBytes(three, 3, "12 34");
    EXPECT_EQ(three[0], 0x12);
    EXPECT_EQ(three[1], 9);
}

TEST(BaseStoreParam, IntegerFieldsKeepLowBitsAndFloatsSaturate) {
    // Integers wrap: 300 is 256 + 44 and leaves 44. Floats lose their fraction towards zero, so
    // 2.9 gives 2 and -2.9 gives -2.
    EXPECT_EQ(CBaseStoreParam::readInt<uint8_t>(Json(300)), 44);
    EXPECT_EQ(CBaseStoreParam::readInt<uint8_t>(Json(-1)), 255);
    EXPECT_EQ(CBaseStoreParam::readInt<uint16_t>(Json(65537)), 1);
    EXPECT_EQ(CBaseStoreParam::readInt<uint8_t>(Json(2.9)), 2);
    EXPECT_EQ(CBaseStoreParam::readInt<int16_t>(Json(-2.9)), -2);
    EXPECT_EQ(CBaseStoreParam::readInt<uint8_t>(Json(true)), 1);
    EXPECT_EQ(CBaseStoreParam::readInt<uint8_t>(Json(false)), 0);
    // A float outside its field goes to the nearest limit, never an undefined
    // conversion.
    EXPECT_EQ(CBaseStoreParam::readInt<uint8_t>(Json(300.5)), 255);
    EXPECT_EQ(CBaseStoreParam::readInt<uint8_t>(Json(-7.5)), 0);
    EXPECT_EQ(CBaseStoreParam::readInt<int16_t>(Json(1e9)), 32767);
    EXPECT_EQ(CBaseStoreParam::readInt<uint32_t>(Json(1e300)), UINT32_MAX);
    EXPECT_EQ(CBaseStoreParam::readInt<int64_t>(Json(-1e300)), INT64_MIN);
    EXPECT_EQ(CBaseStoreParam::readInt<uint8_t>(Json(std::nan(""))), 0);
    EXPECT_EQ(CBaseStoreParam::readEnum<uint8_t>(Json(0x84)), 0x84);
    EXPECT_FLOAT_EQ(CBaseStoreParam::readFloat(Json(true)), 1.0f);
    EXPECT_FLOAT_EQ(CBaseStoreParam::readFloat(Json(7)), 7.0f);
}

namespace {

// Returns the id of the type error that f throws, or 0 when it throws nothing; an exception of
// another type passes through and fails the test.
int thrownTypeErrorId(const std::function<void()>& f) {
    try {
        f();
    } catch (const Json::type_error& e) {
        return e.id;
    }
    return 0;
}

}  // namespace

TEST(BaseStoreParam, WrongKindsRaiseTheLibrarysTypeErrors) {
    EXPECT_EQ(thrownTypeErrorId([] { CBaseStoreParam::readEnum<uint8_t>(Json(true)); }), 302)
        << "a boolean in a board type fails";
    EXPECT_EQ(thrownTypeErrorId([] { CBaseStoreParam::readInt<uint8_t>(Json("abc")); }), 302);
    EXPECT_EQ(thrownTypeErrorId([] { CBaseStoreParam::readInt<uint8_t>(Json::array()); }), 302);
    EXPECT_EQ(thrownTypeErrorId([] { CBaseStoreParam::readFloat(Json("1.0")); }), 302);
    uint8_t buffer[4];
    EXPECT_EQ(thrownTypeErrorId([&] { CBaseStoreParam::readText(Json(12), buffer, 4); }), 302);
    // 305 is the library's id for a key used on a value that is not an object, or an index on one
    // that is not an array; 302 is for a value that cannot be read as the wanted type.
    Json section = Json::array({1, 2});
    EXPECT_EQ(thrownTypeErrorId([&] { CBaseStoreParam::member(section, "nw_port"); }), 305)
        << "an array where a section object belongs";
    Json list = Json::object({{"a", 1}});
    EXPECT_EQ(thrownTypeErrorId([&] { CBaseStoreParam::forEachByPosition(list, [](size_t, Json&) {}); }), 305);
    try {
        CBaseStoreParam::readEnum<uint8_t>(Json(true));
    } catch (const Json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is boolean"), std::string::npos) << e.what();
    }
}

TEST(BaseStoreParam, EdidObjectRoundTripsAndStartsFromZero) {
    tagSOGEDIDInfo edid{};
    edid.freq = 6000;
    edid.width = 1920;
    edid.height = 1080;
    edid.flags = 512;
    // Set to a nonzero value so that the 0 after the load shows the field was not carried through
    // the document, whose five members are the other fields. The 256 data bytes make 256 * 3 = 768
    // characters.
    edid.carried[0] = 7;
    for (int i = 0; i < 256; ++i) edid.data[i] = static_cast<uint8_t>(i);
    Json object = CBaseStoreParam::edidToJson(edid);
    EXPECT_EQ(object["OGEDIDInfo_data"].get<std::string>().size(), 768u);
    EXPECT_EQ(object.size(), 5u);
    tagSOGEDIDInfo back = CBaseStoreParam::edidFromJson(object);
    EXPECT_EQ(back.freq, 6000);
    EXPECT_EQ(back.flags, 512);
    EXPECT_EQ(back.carried[0], 0) << "the field no document holds is 0 after a load";
    EXPECT_EQ(std::memcmp(back.data, edid.data, 256), 0);

    Json partial = {{"OGEDIDInfo_width", 640}};
    // Members missing from the document leave their fields at 0 instead of raising an error.
    back = CBaseStoreParam::edidFromJson(partial);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.freq, 0);
    EXPECT_EQ(back.data[5], 0);
}
