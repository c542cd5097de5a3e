// Colour maths: source-to-screen matrices, their fixed-point packing, the
// screen brightness index and the colour-temperature gains.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/ModelLock.h"
#include "device/COutputGroup.h"
#include "fpga/ColorSpace.h"
#include "tests/support/LogCapture.h"

namespace {

// Passes the same screen primaries for both ColorLxy arguments and keeps the other two flags off,
// so a call varies just the source, the screen and the conversion flag.
ColorMatrix transform(const ColorXy& source, const ColorLxy& target, bool convert) {
    ColorMatrix m{};
    CColorSpaceTransForm::calcColorTransformCoef(source, target, target, false, convert, false, m);
    return m;
}

// Copies the record into a vector so that a whole packing can be compared and printed at once. The
// record gets no initialiser here, so the packer itself has to write all 19 bytes the tests
// expect.
std::vector<uint8_t> packed(const ColorMatrix& m) {
    tagSGamutCoefficients out;
    packGamutCoefficients(&out, &m);
    return {out.bytes, out.bytes + sizeof out.bytes};
}

// The twelve floats are four triples of luminance, x and y: red, green, blue and white. A null
// pointer changes the mode alone and keeps the custom values the group already has.
void setAfterCali(COutputGroup& group, uint8_t mode, const float lxy[12]) {
    group.setAfterCaliScreenLxyMode(mode);
    if (lxy) group.setAfterCaliScreenCustomLxy(lxy);
}

}  // namespace

TEST(ColorSpace, SourceToScreenMatrices) {
    // Rec.709 into the Rec.2020 screen gamut: the published conversion,
    // transposed (row vectors), scaled to the screen's white.
    const ColorMatrix m = transform(CPreciseColorSpace::sourceRow(1), CPreciseColorSpace::gamutRow(7), true);
    // Row i holds what source channel i adds to the three screen channels, so a column sums to the
    // screen channel's answer to source white: 0.6274 + 0.3293 + 0.0433 = 1.0000 in the first,
    // 0.0164 + 0.0880 + 0.8951 = 0.9995 in the third.
    const ColorMatrix expected = {0.6274f, 0.0691f, 0.0164f, 0.3293f, 0.9194f, 0.0880f, 0.0433f, 0.0114f, 0.8951f};
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected[i], 0.0002) << i;
    // The last element differs by 0.0005 from the set above (0.8956 against 0.8951), which the
    // tolerance of 0.0002 would reject; hence 0.001 here.
    const ColorMatrix bt2087 = {0.6274f, 0.0691f, 0.0164f, 0.3293f, 0.9195f, 0.0880f, 0.0433f, 0.0114f, 0.8956f};
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], bt2087[i], 0.001) << i;

    // Same primaries: a diagonal whose largest element is 1.
    const ColorMatrix same = transform(CPreciseColorSpace::sourceRow(1), CPreciseColorSpace::gamutRow(1), true);
    EXPECT_FLOAT_EQ(std::max({same[0], same[4], same[8]}), 1.0f);
    for (size_t i : {0u, 4u, 8u}) EXPECT_NEAR(same[i], 1.0, 0.001);
    for (size_t i : {1u, 2u, 3u, 5u, 6u, 7u}) EXPECT_NEAR(same[i], 0.0, 0.0002);

    // No conversion asked: exactly the identity, also with HDR calibration
    // against the same space.
    EXPECT_EQ(transform(CPreciseColorSpace::sourceRow(7), CPreciseColorSpace::gamutRow(1), false), kIdentityMatrix);
    // The comparison is exact, float by float. Inverting one matrix and multiplying by the other
    // could leave rounding residue, so equal spaces must give the true identity.
    const ColorLxy g1 = CPreciseColorSpace::gamutRow(1);
    EXPECT_EQ(CColorSpaceTransForm::calcConvertMatrix(g1, g1), kIdentityMatrix);
}

TEST(ColorSpace, NormalisationPullsOverfullColumnsBackToOne) {
    // Reference column sums 2, 1, 1: everything halves, then column 0 sums
    // to 1.0001 and its diagonal takes the rest.
    ColorMatrix m = {1.2002f, 0, 0, 0.4f, 1, 0, 0.4f, 0, 1};
    // The largest column sum of the reference, 2, sets the scale for the whole matrix. Column 0 of
    // m becomes 0.6001, 0.2, 0.2; the excess of 0.0001 comes off the diagonal alone, 1 - 0.2 - 0.2
    // = 0.6.
    const ColorMatrix reference = {2, 0, 0, 0, 1, 0, 0, 0, 1};
    CColorSpaceTransForm::normalizeCoef(m, reference, true);
    EXPECT_NEAR(m[0], 0.6f, 1e-6);
    EXPECT_NEAR(m[3], 0.2f, 1e-6);
    EXPECT_NEAR(m[0] + m[3] + m[6], 1.0f, 1e-6);
    // Column 1 sums to just 0.5 after the halving and stays there: a sum below 1 is not stretched.
    EXPECT_NEAR(m[4], 0.5f, 1e-6);

    // With false as the last argument the step is off: elements of 3 are neither scaled by the
    // reference nor cut to 1.
    ColorMatrix untouched = {3, 0, 0, 0, 3, 0, 0, 0, 3};
    CColorSpaceTransForm::normalizeCoef(untouched, reference, false);
    EXPECT_EQ(untouched, (ColorMatrix{3, 0, 0, 0, 3, 0, 0, 0, 3}));
}

TEST(ColorSpace, PackingTheMatrixForTheFpga) {
    struct Case {
        const char* name;
        ColorMatrix m;
        std::vector<uint8_t> bytes;
    };
    // Diagonal elements come first, then the six others in index order, each as two bytes, high
    // byte first, with 1.0 as 0x4000. So 0.25 is 10 00 and -0.5 off the diagonal is E0 00, while
    // -0.5 on the diagonal goes out without its sign as 20 00. The last byte has one sign flag per
    // off-diagonal element, 0x3F for all six; the tiny -0.0001 packs as 00 01 and sets none.
    const Case cases[] = {
        {"identity", kIdentityMatrix, {0x40, 0, 0x40, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative off-diagonal and diagonal",
         {-0.5f, -0.5f, -0.0001f, 0.25f, 1, 0, 0, 0, 1},
         {0x20, 0x00, 0x40, 0, 0x40, 0, 0xE0, 0x00, 0x00, 0x01, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x01}},
        {"every sign flag", {1, -1, -1, -1, 1, -1, -1, -1, 1},
         {0x40, 0, 0x40, 0, 0x40, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0x3F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packed(c.m), c.bytes);
    }
    packGamutCoefficients(nullptr, &kIdentityMatrix);
    // Zeroed first so that the check can tell a skipped packing from an identity, whose first byte
    // would be 0x40.
    tagSGamutCoefficients out{};
    packGamutCoefficients(&out, nullptr);
    EXPECT_EQ(out.bytes[0], 0);
}

TEST(ColorSpace, UnsendableMatrixPacksTheIdentityWithOneLogLine) {
    const std::vector<uint8_t> identity = packed(kIdentityMatrix);
    // Four ways to be unsendable: not a number, an off-diagonal 2, a diagonal beyond -2, and
    // infinity. With 1.0 as 0x4000, 2 would need 0x8000, the first value a signed 16-bit number
    // cannot hold.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const ColorMatrix& bad : {ColorMatrix{nan, 0, 0, 0, 1, 0, 0, 0, 1}, ColorMatrix{1, 2, 0, 0, 1, 0, 0, 0, 1},
                                   ColorMatrix{1, 0, 0, 0, -2.5f, 0, 0, 0, 1},
                                   ColorMatrix{1, 0, 0, 0, 1, 0, 0, 0, std::numeric_limits<float>::infinity()}}) {
        // A new capture for each matrix, so the count of one holds per packing and not for the
        // whole loop.
        zelvotest::LogCapture log;
        EXPECT_EQ(packed(bad), identity);
        EXPECT_EQ(log.count("packGamutCoefficients"), 1u);
    }
}

TEST(ColorSpace, SourceAndScreenSpacesFromThePreciseColourRecord) {
    zelvo::ModelLock lock(zelvo::modelMutex());  // a group reads the chassis when made
    COutputGroup group(0, 1, 0);
    CPreciseColorSpace none(nullptr);
    ColorXy source{};
    // 9 is none of the EOTF or colour space values expected below, so a value still at 9 was not
    // written.
    uint8_t eotf = 9, hdrSpace = 9;
    EXPECT_FALSE(none.getSourceColorSpace(0, source, eotf, hdrSpace));
    EXPECT_EQ(eotf, 9);

    CPreciseColorSpace pcs(&group);
    // Mode 0 gives no source space either, but unlike the call without a group it does set the
    // EOTF, to 0.
    group.setOutputColorSpaceMode(0);
    EXPECT_FALSE(pcs.getSourceColorSpace(0, source, eotf, hdrSpace));
    EXPECT_EQ(eotf, 0);
    group.setOutputColorSpaceMode(7);
    EXPECT_TRUE(pcs.getSourceColorSpace(0, source, eotf, hdrSpace));
    EXPECT_EQ(source, CPreciseColorSpace::sourceRow(7));
    // Four x, y pairs. They take effect once mode 15 is chosen, and 0.7f must come back exactly,
    // not recomputed.
    const float custom[8] = {0.7f, 0.3f, 0.2f, 0.7f, 0.1f, 0.05f, 0.31f, 0.33f};
    group.setCustomOutputColorSpace(custom);
    group.setOutputColorSpaceMode(15);
    EXPECT_TRUE(pcs.getSourceColorSpace(0, source, eotf, hdrSpace));
    EXPECT_EQ(source[0], 0.7f);
    {
        // Modes 11-14 and above 15 have no row: no conversion, logged once.
        zelvotest::LogCapture log;
        // Cleared because it still holds the custom space; left alone, the check below could not
        // show that a failed call leaves the source untouched.
        source = {};
        group.setOutputColorSpaceMode(12);
        EXPECT_FALSE(pcs.getSourceColorSpace(0, source, eotf, hdrSpace));
        group.setOutputColorSpaceMode(200);
        EXPECT_FALSE(pcs.getSourceColorSpace(0, source, eotf, hdrSpace));
        EXPECT_EQ(source, ColorXy{});
        // Both bad modes together may log one line. Zero passes too, so the check also holds when
        // the line was already logged earlier in the process.
        EXPECT_LE(log.count("names no table row"), 1u);
    }

    // HDR modes: EOTF range and colour space.
    struct HdrCase {
        uint8_t mode, eotf, space;
    };
    // Modes 2 to 4 give EOTF 2 and modes 5 to 7 EOTF 3, each group running through spaces 7, 8, 6.
    // Modes 0 and 9 fall back to EOTF 0 and space 7.
    for (const HdrCase& c : {HdrCase{0, 0, 7}, HdrCase{2, 2, 7}, HdrCase{3, 2, 8}, HdrCase{4, 2, 6},
                             HdrCase{5, 3, 7}, HdrCase{6, 3, 8}, HdrCase{7, 3, 6}, HdrCase{9, 0, 7}}) {
        // The output colour space mode is still 200 from above, yet these calls succeed: with 1 as
        // first argument the HDR mode decides.
        group.setHdrMode(c.mode);
        ASSERT_TRUE(pcs.getSourceColorSpace(1, source, eotf, hdrSpace));
        EXPECT_EQ(eotf, c.eotf) << +c.mode;
        EXPECT_EQ(hdrSpace, c.space) << +c.mode;
        EXPECT_EQ(source, CPreciseColorSpace::sourceRow(c.space));
    }

    ColorLxy screen{};
    group.setAfterCaliScreenLxyMode(0);
    EXPECT_FALSE(pcs.confirmScreenColorCordinate(0, screen, 7));
    EXPECT_TRUE(pcs.confirmScreenColorCordinate(1, screen, 7));
    EXPECT_EQ(screen, CPreciseColorSpace::gamutRow(0));
    group.setAfterCaliScreenLxyMode(2);
    group.setAfterCaliScreenColorSpace(5);
    EXPECT_TRUE(pcs.confirmScreenColorCordinate(0, screen, 0));
    EXPECT_EQ(screen, CPreciseColorSpace::gamutRow(5));
    // Source rows go up to 8, as the HDR cases show, but gamut rows do not; the two tables must
    // not be indexed alike.
    group.setAfterCaliScreenColorSpace(8);
    EXPECT_FALSE(pcs.confirmScreenColorCordinate(0, screen, 0)) << "no gamut row 8";
}

TEST(ColorSpace, ScreenBrightnessListIndex) {
    zelvo::ModelLock lock(zelvo::modelMutex());  // a group reads the chassis when made
    COutputGroup group(0, 1, 0);
    CPreciseColorSpace pcs(&group);
    uint8_t index = 0;
    pcs.confirmScreenBriListIndex(2, index, kIdentityMatrix);
    EXPECT_EQ(index, 255);

    group.setAfterCaliScreenLxyMode(0);
    // Brightness counts in ten-thousandths: 1000 x 5000 / 10000 = 500 nits. The cases after this
    // one use 10000, so their luminance counts in full.
    group.setBright(5000);
    pcs.confirmScreenBriListIndex(3, index, kIdentityMatrix);
    EXPECT_EQ(index, 2) << "1000 nits at half brightness is 500";

    group.setAfterCaliScreenLxyMode(2);
    group.setAfterCaliScreenColorSpaceBright(4000);
    group.setBright(10000);
    pcs.confirmScreenBriListIndex(3, index, kIdentityMatrix);
    EXPECT_EQ(index, 21);

    // Measured luminances through the matrix: 300 + 600 + 100 = 1000 nits.
    const float lxy[12] = {300, 0.64f, 0.33f, 600, 0.3f, 0.6f, 100, 0.15f, 0.06f, 1000, 0.3127f, 0.329f};
    setAfterCali(group, 1, lxy);
    pcs.confirmScreenBriListIndex(3, index, kIdentityMatrix);
    EXPECT_EQ(index, 7);

    // Above the last entry the index stays as it was.
    group.setAfterCaliScreenLxyMode(2);
    group.setAfterCaliScreenColorSpaceBright(20000);
    // A value no earlier case produced, to show that nothing is written. A caller must therefore
    // set the index before the call.
    index = 42;
    pcs.confirmScreenBriListIndex(3, index, kIdentityMatrix);
    EXPECT_EQ(index, 42);
}

TEST(ColorTemperature, WhitePointTable) {
    const auto& table = CColorTempCalculator::whitePointTable();
    struct Row {
        uint32_t kelvin;
        float x, y;
    };
    // Between 3900 and 4000 K y rises from 0.379544 to 0.383766, while it falls between the other
    // rows listed, so a smooth curve in place of the table would not meet these values.
    for (const Row& r : {Row{2000, 0.526903f, 0.413258f}, Row{3000, 0.436579f, 0.404174f},
                         Row{3900, 0.385066f, 0.379544f}, Row{4000, 0.382344f, 0.383766f},
                         Row{5000, 0.345741f, 0.358666f}, Row{6500, 0.3127f, 0.3290f},
                         Row{9300, 0.283145f, 0.297113f}, Row{10000, 0.278800f, 0.291967f},
                         Row{11000, 0.273748f, 0.285843f}}) {
        // Rows start at 2000 K and step by 100 K: 6500 K is row 65 - 20 = 45, 11000 K row 90.
        const auto& w = table[r.kelvin / 100 - 20];
        EXPECT_EQ(w.kelvin, r.kelvin);
        EXPECT_FLOAT_EQ(w.x, r.x) << r.kelvin;
        EXPECT_FLOAT_EQ(w.y, r.y) << r.kelvin;
    }
}

TEST(ColorTemperature, DefaultGainsInterpolateBetweenTableRows) {
    CColorTempCalculator calc(nullptr);
    float r, g, b;
    calc.calcDefaultColorTempGains(6500, r, g, b);
    EXPECT_EQ(std::vector<float>({r, g, b}), std::vector<float>({1, 1, 1}));

    float r27, g27, b27, r30, g30, b30;
    calc.calcDefaultColorTempGains(2700, r27, g27, b27);
    calc.calcDefaultColorTempGains(3000, r30, g30, b30);
    EXPECT_FLOAT_EQ(std::max({r27, g27, b27}), 1.0f);
    EXPECT_GT(r27, b27) << "warm white: less blue";
    calc.calcDefaultColorTempGains(2800, r, g, b);
    // 2800 K lies (2800 - 2700) / (3000 - 2700) = 1/3 of the way, so each gain moves by a third of
    // the difference between the two rows.
    EXPECT_NEAR(r, r27 + (r30 - r27) / 3, 1e-6);
    EXPECT_NEAR(g, g27 + (g30 - g27) / 3, 1e-6);
    EXPECT_NEAR(b, b27 + (b30 - b27) / 3, 1e-6);

    // Outside the table: its ends.
    float rl, gl, bl, r20, g20, b20;
    calc.calcDefaultColorTempGains(1500, rl, gl, bl);
    calc.calcDefaultColorTempGains(2000, r20, g20, b20);
    EXPECT_EQ(std::vector<float>({rl, gl, bl}), std::vector<float>({r20, g20, b20}));
    calc.calcDefaultColorTempGains(12000, rl, gl, bl);
    // The default gains end at 10000 K, short of the 11000 K the white point table reaches. The
    // variables named for 2000 K now hold the 10000 K gains.
    calc.calcDefaultColorTempGains(10000, r20, g20, b20);
    EXPECT_EQ(std::vector<float>({rl, gl, bl}), std::vector<float>({r20, g20, b20}));
}

TEST(ColorTemperature, CalibratedScreenGains) {
    zelvo::ModelLock lock(zelvo::modelMutex());  // a group reads the chassis when made
    COutputGroup group(0, 1, 0);
    CColorTempCalculator calc(&group);
    float r, g, b;
    // Without calibration the default LED primaries serve.
    float dr, dg, db;
    calc.calcDefaultColorTempGains(3000, dr, dg, db);
    calc.calcColorTempGains(3000, r, g, b);
    EXPECT_EQ(std::vector<float>({r, g, b}), std::vector<float>({dr, dg, db}));

    // A calibrated Rec.709 screen whose white is D65: solving for the D65
    // white point gives (nearly) equal gains, and 6500 K is exactly 1, 1, 1.
    group.setAfterCaliScreenLxyMode(2);
    group.setAfterCaliScreenColorSpace(1);
    calc.calcColorTempGains(6500, r, g, b);
    EXPECT_EQ(std::vector<float>({r, g, b}), std::vector<float>({1, 1, 1}));
    calc.calcColorTempGains(9300, r, g, b);
    EXPECT_FLOAT_EQ(std::max({r, g, b}), 1.0f);
    EXPECT_GT(b, r) << "cool white: more blue than red";
    float r11, g11, b11;
    calc.calcColorTempGains(11000, r11, g11, b11);
    // A calibrated screen is limited at 11000 K, the last white point checked above, not at the
    // 10000 K of the default gains.
    calc.calcColorTempGains(12000, r, g, b);
    EXPECT_EQ(std::vector<float>({r, g, b}), std::vector<float>({r11, g11, b11}));

    // Degenerate primaries: gains 1, 1, 1.
    group.setAfterCaliScreenLxyMode(3);
    // The x, y pairs are the usual ones; the four luminances are 0, so no mix of the primaries can
    // reach a white point.
    const float lxy[12] = {0, 0.64f, 0.33f, 0, 0.3f, 0.6f, 0, 0.15f, 0.06f, 0, 0.3127f, 0.329f};
    group.setAfterCaliScreenCustomLxy(lxy);
    calc.calcColorTempGains(3000, r, g, b);
    EXPECT_EQ(std::vector<float>({r, g, b}), std::vector<float>({1, 1, 1}));
}
