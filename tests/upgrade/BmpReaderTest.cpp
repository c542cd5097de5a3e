// The front panel's logo from BMP files written to disk: every depth and
// compression the reader knows, turned into the panel's RGB565 image with
// the picture's top row first; and the files it must refuse before anything
// reaches the panel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/TestSupport.h"
#include "upgrade/BmpReader.h"

using zelvotest::BmpSpec;

namespace {

// Each test goes through a real file: a BMP is written under a temporary root, read back with
// readBmpFile, and, if accepted, turned by makeLogoImage into a head followed by two bytes per
// pixel. One test pins the exact bytes of that result, one compares a table of stored formats with
// pictures given as colours, and one checks that bad files are turned down without leaving pixels
// behind. A picture's rows are listed top first, whatever order the file stores them in.
constexpr uint32_t kWhite = 0xFFFFFF, kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kBlack = 0;

// The panel's pixels (after the head) of the picture whose rows, top first,
// hold these colours.
std::vector<uint8_t> expectedPixels(const std::vector<std::vector<uint32_t>>& rowsTopFirst) {
    std::vector<uint8_t> out;
    for (const auto& row : rowsTopFirst)
        for (uint32_t c : row) {
            const auto p = zelvotest::rgb565(c);
            out.insert(out.end(), p.begin(), p.end());
        }
    return out;
}

// A refused file gives an empty vector, so callers must check the size before they index into the
// result.
std::vector<uint8_t> logoOf(const std::string& path) {
    tagSBmpImage image;
    if (!readBmpFile(image, path)) return {};
    return makeLogoImage(image);
}

// The spec holds the bytes as stored, the picture what they must decode to, so row order, padding
// and palette lookup are all worked out by hand.
struct DecodeCase {
    const char* name;
    BmpSpec spec;
    std::vector<std::vector<uint32_t>> picture;  // top row first
};

}  // namespace

TEST(BmpLogo, AHundredByFiftyPictureBecomesThePanelImageTopRowFirst) {
    zelvotest::TempRoot root;
    ASSERT_TRUE(zelvotest::writeBmp(root.at("/logo.bmp"), zelvotest::topRowPicture(100, 50, {kWhite, kRed, kGreen, kBlue})));
    const auto logo = logoOf(root.at("/logo.bmp"));
    // 16 bytes of head plus 100 x 50 pixels of 2 bytes each make 10016.
    ASSERT_EQ(logo.size(), 10016u);
    // Width and height sit at bytes 4 and 6, low byte first.
    EXPECT_EQ(std::vector<uint8_t>(logo.begin(), logo.begin() + 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 100, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Pixels, unlike the head's sizes, go high byte first: red is 0xF800, stored as F8 00.
    EXPECT_EQ(std::vector<uint8_t>(logo.begin() + 16, logo.begin() + 24),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F}));
    EXPECT_EQ(logo[16 + 8], 0) << "the fifth pixel of the top row is black";
}

TEST(BmpLogo, EveryDepthAndCompressionDecodesAsStored) {
    // Uncompressed rows are padded to 4 bytes, so two 24-bit pixels (6 bytes, blue first) are
    // followed by two zeros. A positive height stores the bottom row first, a negative one the top
    // row. Palette pixels start at the high bits: 0x12 0x3F at 4 bits gives indexes 1, 2, 3 and a
    // spare F.
    const std::vector<DecodeCase> cases = {
        {"24-bit bottom-up",
         {2, 2, 24, 0, {}, {}, {0xFF, 0, 0, 0, 0, 0, 0, 0, /* top */ 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0, 0}},
         {{kWhite, kRed}, {kBlue, kBlack}}},
        {"24-bit top-down, its first stored row on top",
         {2, -2, 24, 0, {}, {}, {0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
         {{kWhite, kRed}, {kBlue, kBlack}}},
        // Width 10: the bits past the tenth pixel of a row are set and ignored.
        {"1-bit, width not a multiple of 8",
         {10, 2, 1, 0, {kBlack, kWhite}, {}, {0xAA, 0xBF, 0, 0, 0xFF, 0xBF, 0, 0}},
         {{kWhite, kWhite, kWhite, kWhite, kWhite, kWhite, kWhite, kWhite, kWhite, kBlack},
          {kWhite, kBlack, kWhite, kBlack, kWhite, kBlack, kWhite, kBlack, kWhite, kBlack}}},
        {"4-bit",
         {3, 1, 4, 0, {kBlack, kRed, kGreen, kBlue}, {}, {0x12, 0x3F, 0, 0}},
         {{kRed, kGreen, kBlue}}},
        {"8-bit",
         {2, 1, 8, 0, {kBlack, kWhite, kWhite, kWhite, kWhite, kBlue}, {}, {5, 0, 0, 0}},
         {{kBlue, kBlack}}},
        // Bottom row: a run of four blue; top row: three literal indexes (padded
        // to an even file position), a run of one black, end of picture.
        {"run-length 8-bit",
         {4, 2, 8, 1, {kBlack, kRed, kGreen, kBlue}, {}, {4, 3, 0, 0, 0, 3, 1, 2, 1, 0, 1, 0, 0, 1}},
         {{kRed, kGreen, kRed, kBlack}, {kBlue, kBlue, kBlue, kBlue}}},
        {"16-bit 5-5-5", {1, 1, 16, 0, {}, {}, {0x00, 0x7C, 0, 0}}, {{kRed & 0xF8F8F8}}},
        {"32-bit", {1, 1, 32, 0, {}, {}, {0xFF, 0, 0, 0}}, {{kBlue}}},
        {"16-bit bit fields 5-6-5", {1, 1, 16, 3, {}, {0xF800, 0x07E0, 0x001F, 0}, {0xE0, 0x07, 0, 0}}, {{kGreen}}},
        // 10-bit channels are scaled down to 8.
        {"32-bit bit fields 10-10-10",
         {1, 1, 32, 3, {}, {0x000003FF, 0x000FFC00, 0x3FF00000, 0}, {0xFF, 0x03, 0, 0}},
         {{kRed}}},
    };
    zelvotest::TempRoot root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(zelvotest::writeBmp(root.at("/logo.bmp"), c.spec));
        const auto logo = logoOf(root.at("/logo.bmp"));
        // Stops the test on a refusal, before the head of an empty vector is read below.
        ASSERT_GT(logo.size(), kLogoImageHead) << "refused";
        EXPECT_EQ(logo[4] | logo[5] << 8, std::abs(c.spec.width));
        // The top-down case has height -2 in its file, but the panel's head carries 2.
        EXPECT_EQ(logo[6] | logo[7] << 8, std::abs(c.spec.height));
        EXPECT_EQ(std::vector<uint8_t>(logo.begin() + kLogoImageHead, logo.end()), expectedPixels(c.picture));
    }
}

TEST(BmpLogo, FilesThatWouldHarmThePanelAreRefused) {
    zelvotest::TempRoot root;
    struct Refused {
        const char* name;
        // Raw bytes instead of a BmpSpec, because the text and the empty file have no BMP header
        // to describe.
        std::vector<uint8_t> bytes;
    };
    // 3,600,000,000 pixels, more than a signed 32-bit product can hold.
    BmpSpec huge;
    huge.width = 60000;
    huge.height = 60000;
    // A run of four pixels in a row of two.
    BmpSpec rlePast{2, 1, 8, 1, {kBlack, kRed}, {}, {4, 1, 0, 1}};
    // The pair 0, 0 ends the only row, so the run after it falls outside the picture.
    BmpSpec rleBelow{2, 1, 8, 1, {kBlack, kRed}, {}, {0, 0, 2, 1, 0, 1}};
    // The run fills both pixels, yet the file is refused because the closing 0, 1 is absent.
    BmpSpec rleUnended{2, 1, 8, 1, {kBlack, kRed}, {}, {2, 1}};
    BmpSpec rle4{2, 1, 4, 2, {kBlack, kRed}, {}, {0, 1}};
    BmpSpec depth2{2, 1, 2, 0, {kBlack, kRed}, {}, {0, 0, 0, 0}};
    // A row takes 300 bytes, so the data covers one row of the hundred.
    BmpSpec shortRows{100, 100, 24, 0, {}, {}, std::vector<uint8_t>(300, 0)};
    BmpSpec zeroWide{0, 1, 24, 0, {}, {}, {0, 0, 0, 0}};
    const std::string text = "this is no picture at all, only a few words of text";
    const std::vector<Refused> files = {
        {"60000 x 60000", zelvotest::bmpBytes(huge)},
        {"not a BMP", std::vector<uint8_t>(text.begin(), text.end())},
        {"run-length data past the row", zelvotest::bmpBytes(rlePast)},
        {"run-length data below the picture", zelvotest::bmpBytes(rleBelow)},
        {"run-length data without an end", zelvotest::bmpBytes(rleUnended)},
        {"run-length 4-bit", zelvotest::bmpBytes(rle4)},
        {"2 bits a pixel", zelvotest::bmpBytes(depth2)},
        {"rows past the end of the file", zelvotest::bmpBytes(shortRows)},
        {"width 0", zelvotest::bmpBytes(zeroWide)},
        {"empty", {}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        {
            // The inner scope closes the stream, which flushes the bytes to disk before the reader
            // opens the file.
            std::ofstream out(root.at("/logo.bmp"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
        }
        // A new image for each file, so pixels found afterwards can only come from this read.
        tagSBmpImage image;
        EXPECT_FALSE(readBmpFile(image, root.at("/logo.bmp")));
        EXPECT_TRUE(image.pixels.empty());
    }
    tagSBmpImage image;
    EXPECT_FALSE(readBmpFile(image, root.at("/missing.bmp")));
}
