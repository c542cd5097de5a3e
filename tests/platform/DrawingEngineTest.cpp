// The drawing engine on the default face (WenQuanYi Micro Hei): the layout
// rules measured on real glyphs, the canvas limits, the 1-bit and 24-bit
// buffers, the choice of PNG or JPEG, picture scaling, the shared font cache
// and the GBK texts.
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CSkia.h"
#include "platform/PictureFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kSize = 150;

// The text goes in as GBK, so only characters that GBK can hold may be used. configPaint comes
// last because it applies the settings made before it; a case that changes the font afterwards
// calls it again, or draws, before it measures.
std::shared_ptr<CSkia> engine(const std::string& utf8, int size = kSize) {
    auto skia = std::make_shared<CSkia>();
    skia->setGgkText(utf8ToGbk(utf8));
    skia->setFontSize(size);
    skia->configPaint();
    return skia;
}

float width(const std::string& utf8) { return engine(utf8)->measureTextWidth(); }
// The height is that of the characters stacked in a column, although setVertical is not called
// here.
float height(const std::string& utf8) { return engine(utf8)->measureTextHeight(); }

// The ink of a rendered canvas, read from its 1-bit buffer.
struct SInk {
    int32_t width = 0, height = 0;
    Bytes bits;
    // A row takes whole bytes and the lowest bit is the leftmost pixel: at width 9 a row has 2
    // bytes, so pixel (8, 3) is bit 0 of byte 3 * 2 + 1 = 7. x and y must lie inside the canvas.
    bool at(int32_t x, int32_t y) const { return bits[size_t(y) * ((width + 7) / 8) + x / 8] >> (x % 8) & 1; }
    int count() const {
        int n = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) n += at(x, y);
        return n;
    }
    // First and last inked column (or row); -1 when there is no ink.
    std::pair<int, int> columns() const {
        int first = -1, last = -1;
        for (int32_t x = 0; x < width; ++x)
            for (int32_t y = 0; y < height; ++y)
                if (at(x, y)) {
                    if (first < 0) first = x;
                    last = x;
                    // One inked pixel settles this column; the break leaves only the inner loop,
                    // so later columns can still move last.
                    break;
                }
        return {first, last};
    }
    std::pair<int, int> rows() const {
        int first = -1, last = -1;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                if (at(x, y)) {
                    if (first < 0) first = y;
                    last = y;
                    break;
                }
        return {first, last};
    }
};

// Takes the same size for the canvas and for SInk, which works out its bytes per row from the
// width. Settings made on the engine since its last drawing take effect here without another
// configPaint.
SInk render(CSkia& skia, int32_t w, int32_t h) {
    skia.setCanvasSize(w, h);
    SInk ink{w, h, {}};
    EXPECT_TRUE(skia.drawToMonoBuffer(ink.bits));
    return ink;
}

std::string fileStart(const std::string& path, size_t n) { return zelvotest::readFile(path).substr(0, n); }

}  // namespace

// ---- layout rules ----

TEST(DrawingEngine, GapsFollowTheCharacterKindOnALineAndInAColumn) {
    const float s = kSize;
    struct Case {
        const char* what;
        float got, expected;
    };
    // A lone character has a narrow gap on each side, and between two characters the gap takes the
    // kind of the first. With g = 12.75, "AA" is 3g plus ink against 4g for two lone ones, a
    // difference of -g; two wide characters give g + 2g + g = 4g, so nothing differs.
    const Case cases[] = {
        {"two narrow: one narrow gap less than two lone ones", width("AA") - 2 * width("A"), -0.085f * s},
        {"two wide: a wide gap replaces two narrow ends", width("汉汉") - 2 * width("汉"), 0},
        {"the gap follows the character before it", width("汉A") - width("A汉"), 0.085f * s},
        {"a space has no ink, only its gap", width("A A") - width("AA"), 0.085f * s},
        {"a column puts a wide gap after every character", height("AA") - 2 * height("A"), -0.17f * s},
        {"an empty line is one narrow gap", width(""), 0.085f * s},
        {"an empty column is one wide gap", height(""), 0.17f * s},
    };
    for (const Case& c : cases) EXPECT_NEAR(c.got, c.expected, 0.01f) << c.what;
    // Ink widths are real: a wide character is wider than a narrow one.
    EXPECT_GT(width("汉") - width("i"), s * 0.5f);
}

TEST(DrawingEngine, TextSpaceGoesBetweenCharactersOnly) {
    auto skia = engine("汉字AB");
    const float bare = skia->measureTextWidth();
    skia->setTextSpace(15);
    // Four characters have three places between them, hence 3 x 15 = 45. The measure functions
    // leave this space out; the WithSpace functions add it.
    EXPECT_EQ(skia->getTextCharCount(), 4);
    EXPECT_NEAR(skia->getTextsWidthWithSpace(), bare + 45, 0.01f);
    EXPECT_NEAR(skia->getTextsHeightWithSpace(), skia->measureTextHeight() + 45, 0.01f);
    auto empty = engine("");
    empty->setTextSpace(15);
    EXPECT_EQ(empty->getTextsWidthWithSpace(), 0);
    EXPECT_EQ(empty->getTextsHeightWithSpace(), 0);
}

TEST(DrawingEngine, AlignPlacesTheLineAndItsHighestInkTouchesTheOrigin) {
    const int32_t w = 1200, h = 300;
    auto skia = engine("Hgy");
    const float lineWidth = std::trunc(skia->getTextsWidthWithSpace());
    const float gap = 0.085f * kSize;
    struct Case {
        uint32_t align;
        float left;  // where the line starts
    };
    // 0 centres the line, 1 starts it at the left edge, 2 ends it at the right edge, and 3 is
    // drawn like 1.
    for (const Case& c : {Case{0, (w - lineWidth) / 2}, Case{1, 0}, Case{2, w - lineWidth}, Case{3, 0}}) {
        skia->setAlign(c.align);
        const SInk ink = render(*skia, w, h);
        const auto [first, last] = ink.columns();
        EXPECT_NEAR(first, c.left + gap, 2) << "align " << c.align;
        EXPECT_NEAR(last + 1, c.left + lineWidth - gap, 2) << "align " << c.align;
        // Origin y: half the height less 0.45 x size; "y" descends below the baseline.
        const auto [top, bottom] = ink.rows();
        EXPECT_NEAR(top, h / 2 - 0.45f * kSize, 1.5) << "align " << c.align;
        EXPECT_GT(bottom, top + kSize * 0.8);
    }
}

TEST(DrawingEngine, AColumnStacksCharactersCentredTopToBottom) {
    auto skia = engine("汉A字");
    skia->setVertical(1);
    const float columnHeight = std::trunc(skia->getTextsHeightWithSpace());
    const int32_t w = 200, h = 900;
    for (uint32_t align : {0u, 1u, 2u}) {
        skia->setAlign(align);
        const SInk ink = render(*skia, w, h);
        const float start = align == 0 ? (h - columnHeight) / 2 : align == 2 ? h - columnHeight : 0;
        const auto [top, bottom] = ink.rows();
        EXPECT_NEAR(top, start + 0.17f * kSize, 2) << "align " << align;
        EXPECT_NEAR(bottom + 1, start + columnHeight - 0.17f * kSize, 2) << "align " << align;
        const auto [left, right] = ink.columns();
        // Ink from column left to column right covers left up to right + 1, so its middle is half
        // of their sum; it must fall near 100, the middle of the canvas.
        EXPECT_NEAR((left + right + 1) / 2.0, w / 2.0, 3) << "align " << align;
    }
}

TEST(DrawingEngine, BoldIsHeavierItalicLeansRightUnderlineRunsUnderTheLine) {
    const int32_t w = 700, h = 220;
    auto plainEngine = engine("I");
    const SInk plain = render(*plainEngine, w, h);
    auto boldEngine = engine("I");
    boldEngine->setBold(1);
    const SInk bold = render(*boldEngine, w, h);
    EXPECT_GT(bold.count(), plain.count() * 11 / 10);

    // An upright "I": its top rows' ink sits right of its bottom rows' only when italic.
    auto leaning = [](const SInk& ink) {
        const auto [top, bottom] = ink.rows();
        auto firstInk = [&](int y) {
            for (int x = 0; x < ink.width; ++x)
                if (ink.at(x, y)) return x;
            return -1;
        };
        // Compares the first inked column five rows inside the top and the bottom of the ink:
        // about 0 for an upright stroke, positive when the top leans to the right.
        return firstInk(top + 5) - firstInk(bottom - 5);
    };
    auto italicEngine = engine("I");
    italicEngine->setItalic(1);
    const SInk italic = render(*italicEngine, w, h);
    EXPECT_LE(std::abs(leaning(plain)), 2);
    EXPECT_GT(leaning(italic), 0.2 * (italic.rows().second - italic.rows().first));

    auto underlined = engine("I");
    underlined->setUnderline(1);
    const SInk line = render(*underlined, w, h);
    // One row below the text's ink is inked across the whole line's width.
    const int lineRow = plain.rows().second + 1 + int(0.08f * kSize / 2);
    // The row tested is the first one below the plain ink plus 0.08 x 150 / 2 = 6, which lies
    // within the underline's thickness. The count reaches the full line width because the
    // underline also runs under the gaps at both ends.
    int inked = 0;
    for (int x = 0; x < w; ++x) inked += line.at(x, lineRow);
    EXPECT_NEAR(inked, std::trunc(underlined->getTextsWidthWithSpace()), 3);
    for (int x = 0; x < w; ++x) EXPECT_FALSE(plain.at(x, lineRow)) << "the line lies below the ink";
}

// ---- buffers and files ----

TEST(DrawingEngine, MonoBitsMarkPixelsOffTheBackgroundRowByRow) {
    // A 9-pixel-wide canvas: 2 bytes a row, the second using bit 0 only.
    auto skia = engine("W", 100);
    skia->setCanvasSize(9, 40);
    Bytes mono, rgb;
    ASSERT_TRUE(skia->drawToMonoBuffer(mono));
    // Reads the pixels left by the drawing just before, so the two buffers can be compared pixel
    // by pixel; the drawing has to come first.
    ASSERT_TRUE(skia->getBitmapRgbData(rgb));
    ASSERT_EQ(mono.size(), 40u * 2);
    ASSERT_EQ(rgb.size(), 9u * 40 * 3);
    int ones = 0;
    for (size_t y = 0; y < 40; ++y) {
        EXPECT_EQ(mono[y * 2 + 1] & 0xFE, 0) << "row " << y;
        for (size_t x = 0; x < 9; ++x) {
            const bool bit = mono[y * 2 + x / 8] >> (x % 8) & 1;
            const uint8_t* px = &rgb[(y * 9 + x) * 3];
            EXPECT_EQ(bit, px[0] || px[1] || px[2]) << x << "," << y;  // white on black
            ones += bit;
        }
    }
    EXPECT_GT(ones, 0);

    // Transparent: a bit wherever alpha is not 0, anti-aliased edges included.
    skia->setBackColor(255, 0, 0);
    // The red back colour has no green, so green in the pixels can come from the white text alone.
    skia->setBackTransparent(1);
    ASSERT_TRUE(skia->drawToMonoBuffer(mono));
    ASSERT_TRUE(skia->getBitmapRgbData(rgb));
    int partial = 0;
    for (size_t i = 0; i < 9 * 40; ++i) {
        // i counts pixels, not bytes: i = 17 is row 1, column 8, which is bit 0 of byte 1 * 2 + 1
        // = 3.
        const bool bit = mono[(i / 9) * 2 + (i % 9) / 8] >> (i % 9 % 8) & 1;
        const uint8_t* px = &rgb[i * 3];
        EXPECT_EQ(bit, px[1] != 0) << i;  // premultiplied white: green equals alpha
        partial += px[1] > 0 && px[1] < 255;
    }
    EXPECT_GT(partial, 0) << "edges are anti-aliased";
}

TEST(DrawingEngine, RgbBufferIsBlueGreenRed) {
    auto skia = engine("");
    skia->setBackColor(255, 0, 0);
    skia->setCanvasSize(4, 3);
    Bytes rgb;
    ASSERT_TRUE(skia->drawToRgbBuffer(rgb));
    Bytes red;
    for (int i = 0; i < 12; ++i) red.insert(red.end(), {0x00, 0x00, 0xFF});
    EXPECT_EQ(rgb, red);
}

TEST(DrawingEngine, OnlyATransparentCanvasSavedWithAlphaIsPng) {
    zelvotest::TempRoot root;
    struct Case {
        bool transparent, withAlpha, png;
    };
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        auto skia = engine("A", 100);
        skia->setBackTransparent(c.transparent ? 1.0f : 0.0f);
        if (c.withAlpha) skia->setSaveWithAlpha();
        skia->setCanvasSize(120, 90);
        const std::string path = root.path() + "/t.png";  // the name plays no part
        ASSERT_TRUE(skia->drawToPictureFile(path));
        EXPECT_EQ(fileStart(path, 4).substr(0, c.png ? 4 : 2), c.png ? "\x89PNG" : "\xFF\xD8");
        picturefiles::SDecodedPicture picture;
        ASSERT_TRUE(picturefiles::decodePictureFile(path, picture));
        EXPECT_EQ(picture.width, 120u);
        EXPECT_EQ(picture.height, 90u);
        if (c.png) {
            EXPECT_EQ(picture.rgba[3], 0) << "the corner is transparent";
        }
    }
}

TEST(DrawingEngine, CanvasesAreCheckedBeforeAnythingIsAllocated) {
    zelvotest::TempRoot root;
    const std::string path = root.path() + "/x.jpg";
    struct Case {
        int32_t w, h;
        bool drawn;
    };
    zelvotest::LogCapture log;
    // A side may be at most 65500, and the area is limited as well: 4000 x 3000 = 12000000 pixels
    // are refused although both sides are short, while 65500 x 152 = 9956000 pass.
    for (const Case& c : {Case{0, 10, false}, Case{10, 0, false}, Case{65501, 10, false}, Case{10, 65501, false},
                          Case{4000, 3000, false}, Case{65500, 152, true}}) {
        auto skia = engine("A", 100);
        skia->setCanvasSize(c.w, c.h);
        Bytes mono = {7};
        EXPECT_EQ(skia->drawToMonoBuffer(mono), c.drawn) << c.w << "x" << c.h;
        if (!c.drawn) {
            EXPECT_EQ(mono, Bytes{7}) << "the buffer is untouched";
            EXPECT_FALSE(skia->drawToPictureFile(path));
        } else {
            EXPECT_EQ(mono.size(), size_t(152) * ((65500 + 7) / 8));
        }
    }
    // Logged only for the three that are too large, once by each drawing call.
    EXPECT_EQ(log.find("renderToBitmap: resouce exceed max limit!").size(), 3u * 2);
}

TEST(DrawingEngine, FontSizesBeyondTheCanvasLimitDrawNothingAndSpoilNoFace) {
    const float before = width("汉Ag");
    // A host can ask for 65535 % of a 65535-pixel display: about 32 million pixels.
    for (int size : {20000, 65500, 65536, 32000000}) {
        auto skia = engine("汉Ag", size);
        skia->setItalic(1);
        skia->setBold(1);
        skia->configPaint();
        const float w = skia->measureTextWidth();
        // The gaps come from the size and not from a font, so the measure grows even where no font
        // is made. Two narrow end gaps alone are 2 x 0.085 = 0.17 of the size, which makes this a
        // lower bound.
        EXPECT_GE(w, 0.17f * size) << size;
        skia->setCanvasSize(300, 200);
        Bytes mono;
        EXPECT_TRUE(skia->drawToMonoBuffer(mono)) << size;
        EXPECT_EQ(mono.size(), 200u * ((300 + 7) / 8));
        if (size > 65500) {
            EXPECT_EQ(mono, Bytes(mono.size(), 0)) << "no font at " << size;
        }
    }
    // Exact equality: the default face is shared by the engines, so a size left set on it by the
    // loop would show here.
    EXPECT_EQ(width("汉Ag"), before) << "the shared face still measures";
}

TEST(DrawingEngine, ACanvasWiderThanOneTileDrawsAcrossTheSeam) {
    // The engine draws a canvas over 32767 pixels wide in tiles.
    auto skia = engine(std::string(260, 'W'));
    skia->setAlign(1);
    const float line = skia->getTextsWidthWithSpace();
    ASSERT_GT(line, 33000);
    ASSERT_LT(line, 65500);
    // A canvas as wide as the line and aligned to its start shows both end gaps. The height of 152
    // keeps the area within the limit even at 65500 columns.
    const SInk ink = render(*skia, int32_t(line), 152);
    const auto [first, last] = ink.columns();
    EXPECT_NEAR(first, 0.085f * kSize, 2);
    EXPECT_NEAR(last + 1, line - 0.085f * kSize, 2);
    // Both tiles hold ink from the same top row: one baseline.
    auto topRow = [&](int from, int to) {
        for (int y = 0; y < 152; ++y)
            for (int x = from; x < to; ++x)
                if (ink.at(x, y)) return y;
        return -1;
    };
    EXPECT_EQ(topRow(0, 32767), topRow(32767, ink.width));
    // topRow gives -1 for a part without ink, so two empty tiles would also compare equal; this
    // rules that out.
    EXPECT_GE(topRow(0, 32767), 0);
}

TEST(DrawingEngine, ACanvasOfManyBandsDrawsAndSavesAsTheWholeCanvasWould) {
    // 40000 x 152 is about six bands: each is packed, or written to the file,
    // before the next is painted.
    zelvotest::TempRoot root;
    auto skia = engine(std::string(220, 'W') + "gy");
    skia->setUnderline(1);
    skia->setBackTransparent(1);
    skia->setSaveWithAlpha();
    skia->setCanvasSize(40000, 152);
    ASSERT_GT(uint64_t(40000) * 152, 5 * CSkia::kBandPixels);
    Bytes banded, rgb, whole;
    // Packed band by band. The reference comes from drawToRgbBuffer, which leaves the whole canvas
    // in the engine, and getBitmapMonoData then packs those same pixels; that pair has to stay in
    // this order.
    ASSERT_TRUE(skia->drawToMonoBuffer(banded));
    // The whole canvas at once, as the 24-bit buffer draws it.
    ASSERT_TRUE(skia->drawToRgbBuffer(rgb));
    ASSERT_TRUE(skia->getBitmapMonoData(whole));
    ASSERT_EQ(banded.size(), whole.size());
    EXPECT_TRUE(banded == whole);
    // Two blank buffers would be equal as well; the ink count excludes that.
    EXPECT_GT((SInk{40000, 152, banded}.count()), 10000);

    const std::string path = root.path() + "/long.png";
    ASSERT_TRUE(skia->drawToPictureFile(path));
    picturefiles::SDecodedPicture picture;
    ASSERT_TRUE(picturefiles::decodePictureFile(path, picture));
    ASSERT_EQ(picture.width, 40000u);
    ASSERT_EQ(picture.height, 152u);
    int differing = 0;
    const SInk ink{40000, 152, whole};
    // PNG keeps alpha unchanged, so a pixel has alpha above 0 in the file exactly where its bit is
    // set in the buffer.
    for (int32_t y = 0; y < 152; ++y)
        for (int32_t x = 0; x < 40000; ++x) differing += ink.at(x, y) != (picture.rgba[(size_t(y) * 40000 + x) * 4 + 3] != 0);
    EXPECT_EQ(differing, 0);
}

TEST(DrawingEngine, PictureFilesAreScaledAndSized) {
    zelvotest::TempRoot root;
    const std::string src = root.path() + "/src.png", dst = root.path() + "/dst.png";
    // 4 x 2: left half red, right half blue, fully opaque.
    Bytes pixels;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) pixels.insert(pixels.end(), {uint8_t(x < 2 ? 255 : 0), 0, uint8_t(x < 2 ? 0 : 255), 255});
    ASSERT_TRUE(picturefiles::encodePngFile(src, pixels.data(), 4, 2, picturefiles::EPixelOrder::RGBA));
    CSkia skia;
    int32_t w = -1, h = -1;
    ASSERT_TRUE(skia.getImageFileSize(src, w, h));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    EXPECT_FALSE(skia.getImageFileSize(root.path() + "/missing.png", w, h));
    zelvotest::writeFile(root.path() + "/empty.png", "");
    EXPECT_FALSE(skia.getImageFileSize(root.path() + "/empty.png", w, h));
    EXPECT_EQ(w, 4) << "outputs untouched";

    // Stretched to 40 x 10 (aspect not kept), saved as JPEG on an opaque canvas.
    ASSERT_TRUE(skia.drawImageFile(src, 40, 10, dst));
    EXPECT_EQ(fileStart(dst, 2), "\xFF\xD8");
    picturefiles::SDecodedPicture out;
    ASSERT_TRUE(picturefiles::decodePictureFile(dst, out));
    EXPECT_EQ(out.width, 40u);
    EXPECT_EQ(out.height, 10u);
    // Pixels are 4 bytes, so (5 * 40 + 5) * 4 = 820 is the red of column 5, row 5, and the + 2
    // below picks the blue of column 35. Both lie far from the middle, where scaling can mix the
    // halves, and the bound of 240 allows for JPEG's losses.
    EXPECT_GT(out.rgba[(5 * 40 + 5) * 4], 240);       // red on the left
    EXPECT_GT(out.rgba[(5 * 40 + 35) * 4 + 2], 240);  // blue on the right
    int32_t cw = 0, ch = 0;
    skia.getCanvasSize(cw, ch);
    EXPECT_EQ(cw, 0) << "the canvas is not touched";

    zelvotest::LogCapture log;
    EXPECT_FALSE(skia.drawImageFile(root.path() + "/missing.png", 40, 10, dst));
    EXPECT_FALSE(skia.drawImageFile(src, 65501, 10, dst));
    EXPECT_FALSE(skia.drawImageFile(src, 5000, 5000, dst));
    EXPECT_FALSE(skia.drawImageFile(src, 0, 10, dst));
    EXPECT_EQ(log.find("drawImageFile: resouce exceed max limit!").size(), 3u);
}

// ---- fonts ----

TEST(DrawingEngine, FontFilesOutsideTheDirectoryOrUnreadableDrawInTheDefaultFace) {
    zelvotest::TempRoot root;
    zelvotest::writeFile(root.path() + "/broken.ttf", "not a font");
    const float reference = width("汉A");
    for (const char* face : {"broken.ttf", "missing.ttf", "../broken.ttf", "/etc/passwd", "", "a\nb"}) {
        auto skia = engine("汉A");
        // The result says just whether the named file was found: broken.ttf gives true though it
        // holds no font, and the width measured below then shows the default face.
        const bool exists = skia->setFontFile(root.path(), face);
        EXPECT_EQ(exists, std::string(face) == "broken.ttf") << face;
        if (std::string(face).find('/') != std::string::npos || std::string(face).empty() ||
            std::string(face).find('\n') != std::string::npos) {
            // A name with a slash, an empty one or one with a line break is not taken at all, so
            // no path is kept for it.
            EXPECT_EQ(skia->getFontFile(), "") << face;
        }
        skia->configPaint();
        EXPECT_NEAR(skia->measureTextWidth(), reference, 0.01f) << face;
    }
    auto named = engine("A");
    EXPECT_TRUE(named->setFontFile("/usr/share/fonts/truetype/wqy/", "wqy-microhei.ttc"));
    EXPECT_EQ(named->getFontFile(), CSkia::kDefaultFontFile);
}

TEST(DrawingEngine, EnginesOnSeveralThreadsShareTheFontCache) {
    zelvotest::TempRoot root;
    // A fresh path each run: every thread races to load it first.
    const std::string dir = root.path();
    std::filesystem::copy_file(CSkia::kDefaultFontFile, dir + "/copy.ttc");
    // Sized before the threads start and not changed in length after that, so each thread can
    // write its own element without a lock.
    std::vector<float> widths(6);
    std::vector<zelvotest::JoiningThread> threads;
    for (size_t i = 0; i < widths.size(); ++i)
        threads.emplace_back([&, i] {
            auto skia = engine("汉字 ABC gy");
            skia->setFontFile(dir, "copy.ttc");
            skia->setBold(i % 2);
            skia->setCanvasSize(1400, 200);
            Bytes mono;
            // The drawing applies the face and the bold setting, so the width has to be measured
            // after it.
            skia->drawToMonoBuffer(mono);
            widths[i] = skia->measureTextWidth();
        });
    for (auto& t : threads) t.join();
    // Odd engines are bold, even ones are not, so each is compared with 0 or 1, the first of its
    // kind.
    for (size_t i = 2; i < widths.size(); ++i) EXPECT_EQ(widths[i], widths[i % 2]) << i;
    EXPECT_GT(widths[1], widths[0]) << "bold ink is wider";
}

namespace {

// Holds the load of one font file on the thread that loads it, from
// FreeType's first read of the file until let go (at the latest after two
// minutes, so a broken case still ends).
class HeldFontLoad {
public:
    explicit HeldFontLoad(std::string path) : m_path(std::move(path)) {
        // The observer is set on the class, not on one engine, and keeps a pointer to this object.
        // So one HeldFontLoad is to exist at a time, and the destructor has to take the observer
        // out.
        CSkia::setFontLoadObserverForTesting([this](const std::string& loading) {
            if (loading != m_path) return;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = true;
            m_changed.notify_all();
            // Waiting gives up the mutex, so waitUntilHeld and letGo can take it meanwhile.
            // m_letGo is not reset: once let go, a later load of the same file passes at once.
            m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_letGo; });
        });
    }
    ~HeldFontLoad() {
        // A load still waiting in the observer uses the members of this object, so it is released
        // before the observer is removed.
        letGo();
        CSkia::setFontLoadObserverForTesting(nullptr);
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_held; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_letGo = true;
        m_changed.notify_all();
    }
    // Runs `work` on a thread of its own: whether it ended while the load
    // was held. The load goes on after that.
    bool endsWhileHeld(const std::function<void()>& work) {
        bool done = false;
        zelvotest::JoiningThread other(
            [&] {
                work();
                // Taken only after work has ended: work can load fonts, and a load of the held
                // file needs this mutex in the observer.
                std::lock_guard<std::mutex> lock(m_mutex);
                done = true;
                m_changed.notify_all();
            },
            [this] { letGo(); });
        bool inTime = false;
        {
            // The 30 seconds are shorter than the two minutes of the hold, so work that depends on
            // the held load cannot end in time and the answer is false. The lock ends with this
            // block because letGo takes the same mutex.
            std::unique_lock<std::mutex> lock(m_mutex);
            inTime = m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        }
        // Let go before joining: work that is stuck behind the held load could otherwise not end
        // until the hold runs out.
        letGo();
        other.join();
        return inTime;
    }

private:
    const std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false, m_letGo = false;
};

}  // namespace

TEST(DrawingEngine, AFontBeingLoadedHoldsBackNoDrawingWithAnotherFont) {
    zelvotest::TempRoot root;
    const std::string dir = root.path();
    std::filesystem::copy_file(CSkia::kDefaultFontFile, dir + "/cached.ttc");
    std::filesystem::copy_file(CSkia::kDefaultFontFile, dir + "/new.ttc");
    const auto measured = [&](const char* face) {
        auto skia = engine("汉字 ABC gy");
        skia->setFontFile(dir, face);
        skia->configPaint();
        return skia->measureTextWidth();
    };
    // Loaded before the hold, so that cached.ttc is in the cache by then. Both files are copies of
    // the default font, so one width serves as the reference for both.
    const float cachedWidth = measured("cached.ttc");

    // Declared before the loader thread and so destroyed after it; the loader waits inside this
    // object.
    HeldFontLoad held(dir + "/new.ttc");
    float newWidth = 0, otherWidth = 0;
    zelvotest::JoiningThread loader([&] { newWidth = measured("new.ttc"); }, [&] { held.letGo(); });
    ASSERT_TRUE(held.waitUntilHeld());
    EXPECT_TRUE(held.endsWhileHeld([&] { otherWidth = measured("cached.ttc"); }))
        << "a drawing with a loaded font waited for another font's load";
    loader.join();
    EXPECT_EQ(otherWidth, cachedWidth);
    EXPECT_EQ(newWidth, cachedWidth) << "the held load went on to draw with its own font";
}

// FreeType's open of a large font is where a load spends its time: another
// font is opened, and a face let go, meanwhile.
TEST(DrawingEngine, AFontBeingOpenedHoldsBackNoOtherFontsOpenOrRelease) {
    zelvotest::TempRoot root;
    const std::string dir = root.path();
    for (const char* name : {"held.ttc", "gone.ttc", "other.ttc"})
        std::filesystem::copy_file(CSkia::kDefaultFontFile, dir + "/" + name);
    const float expected = engine("ABC")->measureTextWidth();  // the default face, loaded before the hold
    // A drawing holds gone.ttc's faces alone once its file is gone and asked for
    // again: letting that drawing go lets the faces go (no sized font of cairo's keeps them).
    auto keeper = engine("ABC", 0);
    keeper->setFontFile(dir, "gone.ttc");
    keeper->configPaint();
    std::filesystem::remove(dir + "/gone.ttc");

    HeldFontLoad held(dir + "/held.ttc");
    float heldWidth = 0, otherWidth = 0;
    zelvotest::JoiningThread opener(
        [&] {
            auto skia = engine("ABC");
            skia->setFontFile(dir, "held.ttc");
            skia->configPaint();
            heldWidth = skia->measureTextWidth();
        },
        [&] { held.letGo(); });
    ASSERT_TRUE(held.waitUntilHeld());
    EXPECT_TRUE(held.endsWhileHeld([&] {
        // The order matters: while the cache still holds the faces, letting the keeper go would
        // release nothing, and the case would not test a release during the hold.
        auto gone = engine("ABC", 0);
        gone->setFontFile(dir, "gone.ttc");
        gone->configPaint();  // the cache forgets the file
        keeper.reset();       // its faces go
        // other.ttc has not been used before, so this is a real open and not a cache hit.
        auto skia = engine("ABC");
        skia->setFontFile(dir, "other.ttc");
        skia->configPaint();
        otherWidth = skia->measureTextWidth();
    })) << "a face's release or another font's open waited for the held open";
    opener.join();
    EXPECT_EQ(otherWidth, expected);
    EXPECT_EQ(heldWidth, expected);
}

// ---- GBK texts ----

TEST(DrawingEngine, GbkTextsConvertToUtf8AndBack) {
    EXPECT_EQ(gbkToUtf8String("\xBA\xBA\xD7\xD6 A"), "汉字 A");
    EXPECT_EQ(utf8ToGbk("汉字 A"), "\xBA\xBA\xD7\xD6 A");
    EXPECT_EQ(gbkToUtf8String(""), "");
    // A cut pair: what came before it.
    EXPECT_EQ(gbkToUtf8String("A\xBA\xBA\xD7"), "A汉");
    char out[8];
    EXPECT_EQ(gbkToUtf8("\xBA\xBA", 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "汉");
    EXPECT_EQ(gbkToUtf8("\xBA\xBA", 2, out, 3), -1) << "no room for the character and the terminator";
    // These are the first two of the three bytes of 汉; the buffer function reports the cut
    // character with -1, where gbkToUtf8String above keeps the text before a cut pair.
    EXPECT_EQ(utf8ToGbkBuffer("\xE6\xB1", 2, out, sizeof out), -1);
    auto skia = engine("汉字 ABC gy");
    EXPECT_EQ(skia->getText(), "汉字 ABC gy");
    // Characters are counted, not bytes, and the two spaces count: 2 + 1 + 3 + 1 + 2 = 9.
    EXPECT_EQ(skia->getTextCharCount(), 9);
}
