// OSD records turned into drawing settings: font pixel size and spacing, the
// canvas along the text (custom display size, spread alignment, the 65500
// cut), the font folders, colours and transparency, thumbnail records; and a
// picture of the renderings written for a person to look at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/CConfigure.h"
#include "media/OsdRenderSetup.h"
#include "platform/PictureFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The default face, installed in the system font folder under the data root
// as the device has it.
class OsdRenderSetup : public ::testing::Test {
protected:
    // The root member is already constructed when this runs, so CConfigure gives folders under the
    // temporary root. The face is a symlink, which is accepted in the system folder, while a link
    // in the web folder is refused.
    void SetUp() override {
        const CConfigure config;
        std::filesystem::create_directories(config.getSystemFontDir());
        std::filesystem::create_symlink(CSkia::kDefaultFontFile, config.getSystemFontDir() + "/wqy-microhei.ttc");
    }
    // A text OSD 200 pixels high at 100 %: 150-pixel characters.
    static COGOsdInfo text(const std::string& utf8, uint16_t flags = 0, uint16_t width = 1000) {
        // The width parameter is the length along the text, not always the horizontal one: with
        // bit 0 set the two display sides swap, so 200 stays the side across the text and the font
        // stays at 200 * 0.75 = 150 pixels.
        COGOsdInfo o;
        o.textParam.content = utf8ToGbk(utf8);
        o.textParam.faceName = "wqy-microhei.ttc";
        o.textParam.fontSize = 100;
        o.textParam.textPictureEffectFlag = flags;
        o.displayWidth = (flags & 1) ? 200 : width;
        o.displayHeight = (flags & 1) ? width : 200;
        return o;
    }
    static std::shared_ptr<CSkia> configured(const COGOsdInfo& o) {
        auto skia = std::make_shared<CSkia>();
        configSkiaByOsdInfo(o, skia);
        return skia;
    }
    static std::pair<int32_t, int32_t> canvas(const CSkia& s) {
        int32_t w = 0, h = 0;
        s.getCanvasSize(w, h);
        return {w, h};
    }
    static std::pair<int32_t, int32_t> area(const CSkia& s) {
        int32_t w = 0, h = 0;
        s.getTextAreaSize(w, h);
        return {w, h};
    }
    // The bare line width of `o`'s text, as the engine measures it.
    static float bareWidth(const COGOsdInfo& o) {
        // No face is set here. The result still compares with configured() because the fixture's
        // face links to the default font file. No spacing is set either, so callers add their own
        // gaps.
        auto skia = std::make_shared<CSkia>();
        skia->setGgkText(o.textParam.content);
        skia->setFontSize(o.getFontPixelSize());
        skia->configPaint();
        return skia->measureTextWidth();
    }

    // GoogleTest builds a new fixture for each test, so every test starts with its own root and no
    // fonts left by another.
    zelvotest::TempRoot root;
};

constexpr uint16_t kVertical = 1, kCustomSize = 2;
// The alignment sits above the two flag bits, so align(5) is 20 and, together with kCustomSize,
// 22.
constexpr uint16_t align(uint16_t value) { return uint16_t(value << 2); }

}  // namespace

TEST_F(OsdRenderSetup, FontSizeFollowsTheDisplayAndSpacingTheFontSize) {
    COGOsdInfo o = text("AB");
    // Spacing is a percentage of the font size: 10 % of 150 pixels is 15.
    o.textParam.spacing = 10;
    auto skia = configured(o);
    EXPECT_EQ(skia->getFontSize(), 150);
    EXPECT_EQ(skia->getTextSpace(), 15);
    // Two characters have one gap, so the 15 pixels are added once, and the sum is cut to whole
    // pixels, not rounded.
    EXPECT_EQ(canvas(*skia), std::make_pair(int32_t(std::trunc(bareWidth(o) + 15)), int32_t(200)));
    // A column takes its size from the display's width.
    o = text("AB", kVertical, 700);
    // Replaces the 200 that text() gave the side across the column: 100 * 0.75 gives the 75-pixel
    // font, while the length of 700 plays no part in it.
    o.displayWidth = 100;
    skia = configured(o);
    EXPECT_EQ(skia->getFontSize(), 75);
    EXPECT_EQ(canvas(*skia).first, 100);
}

TEST_F(OsdRenderSetup, TheCanvasAlongTheTextFollowsTheDisplaySizeBitAndAlignment) {
    const std::string five = "ABCDE";
    const float w0 = bareWidth(text(five));
    // The bare text has to be shorter than the display of 1000, or the cases that follow the text
    // and those that fill the display would expect the same canvas.
    ASSERT_LT(w0, 1000);
    struct Case {
        const char* what;
        uint16_t flags;
        std::string text;
        int32_t width;
        float space;
    };
    // Spreading shares what is left of the canvas over the gaps, one fewer than the characters:
    // five characters give (1000 - w0) / 4. Without the display bit the canvas is w0 cut to whole
    // pixels, so what is left is zero or slightly negative: a w0 of 480.6 would give (480 - 480.6)
    // / 4 = -0.15.
    const Case cases[] = {
        {"as long as the text", align(0), five, int32_t(w0), 0},
        {"at least the display, centred", uint16_t(kCustomSize | align(0)), five, 1000, 0},
        {"at least the display, at the end", uint16_t(kCustomSize | align(2)), five, 1000, 0},
        {"spread over the display", uint16_t(kCustomSize | align(5)), five, 1000, (1000 - w0) / 4},
        {"spread without the display bit", align(5), five, int32_t(w0), (std::trunc(w0) - w0) / 4},
        {"spread, one character: no space", uint16_t(kCustomSize | align(5)), "A", 1000, 0},
        {"spread, no character", uint16_t(kCustomSize | align(5)), "", 1000, 0},
    };
    for (const Case& c : cases) {
        auto skia = configured(text(c.text, c.flags));
        EXPECT_EQ(canvas(*skia), std::make_pair(c.width, int32_t(200))) << c.what;
        EXPECT_NEAR(skia->getTextSpace(), c.space, 0.01f) << c.what;
        // One character has no gap, and dividing the rest by zero gaps would give infinity, so a
        // spread of fewer than two characters has to leave the spacing at 0.
        EXPECT_TRUE(std::isfinite(skia->getTextSpace())) << c.what;
    }
    // The same in a column: the display's height is the floor.
    auto column = configured(text("AB", kVertical | kCustomSize, 900));
    EXPECT_EQ(canvas(*column), std::make_pair(int32_t(200), int32_t(900)));
}

TEST_F(OsdRenderSetup, ACanvasLongerThan65500IsCutButItsTextAreaIsNot) {
    zelvotest::LogCapture log;
    // 470 characters pass the limit if each advances more than about 139.4 pixels (65500 / 470).
    // That depends on the font, which is why the area is asserted before the cut is tested.
    auto skia = configured(text(std::string(470, 'W')));
    const auto [areaWidth, areaHeight] = area(*skia);
    ASSERT_GT(areaWidth, 65500);
    EXPECT_EQ(canvas(*skia), std::make_pair(int32_t(65500), int32_t(200)));
    EXPECT_EQ(areaHeight, 200);
    // The message gives the length before the cut, the same number the text area keeps.
    EXPECT_TRUE(log.contains("setCanvasSizeAndSpacing: width=" + std::to_string(areaWidth) + " max 65500"));
    // Down the column each character has to take about 126 pixels (65500 / 520) to pass the limit,
    // so this needs more characters than the row above.
    auto column = configured(text(std::string(520, 'W'), kVertical));
    EXPECT_EQ(canvas(*column).second, 65500);
    EXPECT_TRUE(log.contains("max 65500"));
}

TEST_F(OsdRenderSetup, FontsComeFromTheSystemFolderThenTheWebFolder) {
    const CConfigure config;
    // A GBK face name is the file's UTF-8 name.
    std::filesystem::create_symlink(CSkia::kDefaultFontFile, config.getSystemFontDir() + "/\xE5\xAD\x97.ttc");
    struct Case {
        std::string face;
        std::string file;
    };
    // No other.ttf is created, yet its web path is expected: a plain name missing from the system
    // folder resolves to the web folder without a check that the file is there. Names that carry a
    // path, and the empty name, give no file.
    const Case cases[] = {
        {"wqy-microhei.ttc", config.getSystemFontDir() + "/wqy-microhei.ttc"},
        {"\xD7\xD6.ttc", config.getSystemFontDir() + "/\xE5\xAD\x97.ttc"},
        {"other.ttf", config.getWebFontDir() + "/other.ttf"},
        {"../../../etc/passwd", ""},
        {"/etc/passwd", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        COGOsdInfo o = text("A");
        o.textParam.faceName = c.face;
        EXPECT_EQ(configured(o)->getFontFile(), c.file) << c.face;
    }
}

TEST_F(OsdRenderSetup, AWebFontThatIsNoPlainFileOfItsOwnDrawsWithTheDefaultFace) {
    const CConfigure config;
    const std::string web = config.getWebFontDir();
    std::filesystem::create_directories(web);
    std::filesystem::copy_file(CSkia::kDefaultFontFile, web + "/own.ttc");
    // The link leads to a font that loads well, so a refusal can come only from its being a link
    // and not from its contents.
    std::filesystem::create_symlink(CSkia::kDefaultFontFile, web + "/link.ttc");
    // Opening a FIFO for reading normally blocks until a writer opens it, so the file type has to
    // be found out without such an open.
    ASSERT_EQ(::mkfifo((web + "/fifo.ttc").c_str(), 0644), 0);
    struct Case {
        const char* face;
        const char* refusal;  // none: the file's face is drawn
    };
    for (const Case& c : {Case{"own.ttc", nullptr}, Case{"link.ttc", "it is a link"},
                          Case{"fifo.ttc", "it is no regular file"}}) {
        // A capture for each case, so that a refusal logged for one face cannot satisfy or spoil
        // the check of the next.
        zelvotest::LogCapture log;
        COGOsdInfo o = text("A");
        o.textParam.faceName = c.face;
        std::vector<uint8_t> bitmap;
        // A FIFO no one writes must not hold the drawing.
        EXPECT_TRUE(configured(o)->drawToMonoBuffer(bitmap)) << c.face;
        const std::string path = web + "/" + c.face;
        if (c.refusal) {
            // A refusal does not fail the drawing, which has returned true above; the log is where
            // it shows, with the path and the reason.
            EXPECT_TRUE(log.contains("configPaint: " + path + " refused: " + c.refusal)) << log.text();
        } else {
            EXPECT_FALSE(log.contains("refused")) << log.text();
            EXPECT_FALSE(log.contains("cannot load font")) << log.text();
        }
    }
}

// Entries of this process (open descriptors, mappings) that name a file
// whose path starts with `prefix`, deleted or not.
size_t heldFiles(const std::string& prefix) {
    size_t held = 0;
    std::ifstream maps("/proc/self/maps");
    // Counts mapping lines, so a file mapped in several ranges counts several times. For a deleted
    // file the kernel adds a mark after the path, which leaves the prefix in place.
    for (std::string line; std::getline(maps, line);) held += line.find(prefix) != std::string::npos;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between the listing and this read. With the error code the
        // result is then an empty path, which does not match, instead of an exception.
        std::error_code error;
        held += std::filesystem::read_symlink(fd.path(), error).string().rfind(prefix, 0) == 0;
    }
    return held;
}

TEST_F(OsdRenderSetup, WebFontsThatComeAndGoAreNotKeptAndAReplacedOneDrawsAnew) {
    const CConfigure config;
    const std::string web = config.getWebFontDir();
    std::filesystem::create_directories(web);
    // The CSkia made here is gone on return, so a file still held afterwards is held by the
    // engine's store of loaded fonts. The width returned tells which font was drawn with, since
    // the two fonts used below set "WAVE" to different widths.
    const auto drawnWidth = [](const std::string& face) {
        COGOsdInfo o = text("WAVE");
        o.textParam.faceName = face;
        auto skia = configured(o);
        std::vector<uint8_t> bitmap;
        EXPECT_TRUE(skia->drawToMonoBuffer(bitmap)) << face;
        EXPECT_EQ(skia->getDrawnCharCount(), 4u) << face;
        return skia->measureTextWidth();
    };
    const std::string lato = "/usr/share/fonts/truetype/lato/Lato-Regular.ttf";
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    zelvotest::LogCapture log;
    // A drawing set up with an uploaded font keeps it while it is pushed out
    // and deleted.
    std::filesystem::copy_file(dejavu, web + "/kept.ttf");
    COGOsdInfo keptText = text("WAVE");
    keptText.textParam.faceName = "kept.ttf";
    // The font has to be loaded by the time this returns: its file is removed on the next line and
    // the drawing comes only after the loop.
    auto kept = configured(keptText);
    std::filesystem::remove(web + "/kept.ttf");
    // Uploaded under ever new names, drawn with, deleted: only the fonts used
    // last stay loaded, and those deleted and let go hold no file.
    for (size_t i = 0; i < 2 * CSkia::kMaxOutsideFonts; ++i) {
        // With twice as many names as the store holds, the second half of the loop has to push out
        // a font for each one it loads.
        const std::string name = "upload" + std::to_string(i) + ".ttf";
        std::filesystem::copy_file(lato, web + "/" + name);
        drawnWidth(name);
        std::filesystem::remove(web + "/" + name);
        // One file a font, and the kept drawing's.
        EXPECT_LE(heldFiles(web + "/"), CSkia::kMaxOutsideFonts + 1) << i;
    }
    std::vector<uint8_t> bitmap;
    EXPECT_TRUE(kept->drawToMonoBuffer(bitmap));
    EXPECT_EQ(kept->getDrawnCharCount(), 4u);
    const float keptWidth = kept->measureTextWidth();
    // By now the store has dropped this font, so the one entry left belongs to the drawing itself,
    // and releasing the drawing below has to bring it to zero.
    EXPECT_EQ(heldFiles(web + "/kept.ttf"), 1u);
    kept.reset();
    EXPECT_EQ(heldFiles(web + "/kept.ttf"), 0u);
    EXPECT_EQ(heldFiles(web + "/upload0.ttf"), 0u);
    EXPECT_FALSE(log.contains("cannot load font")) << log.text();
    // A font replaced under its name draws with the new file.
    const std::string same = web + "/same.ttf";
    std::filesystem::copy_file(dejavu, same);
    const float before = drawnWidth("same.ttf");
    EXPECT_EQ(before, keptWidth) << "the kept drawing drew with its own font to the end";
    // Written beside the font and renamed over it, so the name leads to a new file at once.
    // Copying onto the old file would instead change the contents under a font that may still be
    // loaded from it.
    std::filesystem::copy_file(lato, same + ".part");
    std::filesystem::rename(same + ".part", same);
    const float after = drawnWidth("same.ttf");
    EXPECT_NE(before, after);
    std::filesystem::copy_file(dejavu, same + ".part");
    std::filesystem::rename(same + ".part", same);
    // Going back to the first font shows that a replacement is noticed each time, and that the
    // font loaded last under this path is not reused.
    EXPECT_EQ(drawnWidth("same.ttf"), before);
}

TEST_F(OsdRenderSetup, ColoursTransparencyAndEffectsComeFromTheRecord) {
    COGOsdInfo o = text("", kCustomSize);  // the display's size, no text
    o.textParam.backColor = {0, 0, 0x1FF, 0x0102, 0x0003};  // low bytes only
    auto skia = configured(o);
    Bytes rgb;
    ASSERT_TRUE(skia->drawToRgbBuffer(rgb));
    // The buffer holds the record's three colour values in reverse order, each cut to its low
    // byte: 0x1FF, 0x0102, 0x0003 come out as 03 02 FF.
    EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 3), (Bytes{0x03, 0x02, 0xFF}));
    o.textParam.backColor.flag = 2;  // transparent
    skia = configured(o);
    skia->setSaveWithAlpha();
    const std::string path = root.path() + "/t.png";
    ASSERT_TRUE(skia->drawToPictureFile(path));
    picturefiles::SDecodedPicture picture;
    ASSERT_TRUE(picturefiles::decodePictureFile(path, picture));
    EXPECT_EQ(picture.rgba[3], 0);
}

TEST_F(OsdRenderSetup, APictureOsdTakesItsDisplaySize) {
    COGOsdInfo o;
    o.type = 1;
    o.displayWidth = 320;
    o.displayHeight = 90;
    auto skia = configured(o);
    EXPECT_EQ(canvas(*skia), std::make_pair(int32_t(320), int32_t(90)));
    EXPECT_EQ(area(*skia), std::make_pair(int32_t(320), int32_t(90)));
    // A picture record comes back unchanged, display size included; the shrinking below applies to
    // text.
    EXPECT_EQ(makeThumbnailOsdInfo(o, 1920, 1080), o);
    configSkiaByOsdInfo(o, nullptr);  // nothing to configure
}

TEST_F(OsdRenderSetup, ThumbnailRecordsShrinkTheDisplay) {
    struct Case {
        uint16_t flags, along, across;  // display along and across the text
        uint32_t groupAcross;
        uint16_t thumbAlong, thumbAcross;
    };
    // The numbers follow from a group shown 200 pixels high, or 400 wide for a column. A display
    // of 324 in 1080 becomes t = 324 * 200 / 1080 = 60, so s = 324 / 60 = 5.4 and 1000 / 5.4 is
    // cut to 185. For 108, t is 20, raised to 60, so s = 1.8 and the length is 555. For 40 in 100,
    // t would be 80, larger than the display, so the size stays.
    const Case cases[] = {
        {0, 1000, 324, 1080, 185, 60},          // s = 5.4
        {0, 1000, 108, 1080, 555, 60},          // t raised to 60: s = 1.8
        {0, 1000, 40, 100, 1000, 40},           // never enlarged
        {0, 1000, 324, 0, 1000, 324},           // no group size: unchanged
        {kVertical, 1000, 324, 2160, 185, 60},  // a column: 400 across
    };
    for (const Case& c : cases) {
        COGOsdInfo o = text("AB", c.flags, c.along);
        COGOsdInfo t;
        if (c.flags & kVertical) {
            o.displayWidth = c.across;
            t = makeThumbnailOsdInfo(o, c.groupAcross, 1080);
            EXPECT_EQ(t.displayWidth, c.thumbAcross);
            EXPECT_EQ(t.displayHeight, c.thumbAlong);
        } else {
            o.displayHeight = c.across;
            t = makeThumbnailOsdInfo(o, 1920, c.groupAcross);
            EXPECT_EQ(t.displayHeight, c.thumbAcross) << c.across << " of " << c.groupAcross;
            EXPECT_EQ(t.displayWidth, c.thumbAlong) << c.across << " of " << c.groupAcross;
        }
        // Putting the display size back lets one comparison of whole records cover every other
        // field.
        t.displayWidth = o.displayWidth;
        t.displayHeight = o.displayHeight;
        EXPECT_EQ(t, o) << "only the display size changes";
    }
}

// Writes <build>/test-output/osd-text.png: "汉字 ABC gy" at 150 pixels, plain,
// bold, italic, underlined, transparent (over a checkerboard) and in a column,
// white on navy, for a person to look at.
TEST_F(OsdRenderSetup, PictureOfTheRenderings) {
    struct SStrip {
        int32_t width, height;
        Bytes rgba;  // premultiplied
    };
    auto draw = [&](uint8_t effects, uint16_t flags, bool transparent) -> SStrip {
        COGOsdInfo o = text("汉字 ABC gy", flags, 1600);
        o.textParam.textEffectFlag = effects;
        o.textParam.fontColor = {0, 0, 255, 255, 255};
        o.textParam.backColor = {0, uint8_t(transparent ? 2 : 0), 0, 0, 96};
        auto skia = configured(o);
        skia->setSaveWithAlpha();
        const std::string path = root.path() + "/strip.png";
        EXPECT_TRUE(skia->drawToPictureFile(path));
        picturefiles::SDecodedPicture picture;
        EXPECT_TRUE(picturefiles::decodePictureFile(path, picture));
        Bytes mono;
        EXPECT_TRUE(skia->getBitmapMonoData(mono));
        SStrip strip{int32_t(picture.width), int32_t(picture.height), std::move(picture.rgba)};
        if (transparent) {
            // Alpha 0 wherever the 1-bit buffer has no ink, and nowhere else.
            const size_t rowBytes = (strip.width + 7) / 8;
            int differing = 0, clear = 0;
            for (int32_t y = 0; y < strip.height; ++y)
                for (int32_t x = 0; x < strip.width; ++x) {
                    const bool alpha = strip.rgba[(size_t(y) * strip.width + x) * 4 + 3] != 0;
                    differing += alpha != bool(mono[y * rowBytes + x / 8] >> (x % 8) & 1);
                    clear += !alpha;
                }
            EXPECT_EQ(differing, 0);
            // Keeps the comparison from passing on a strip that is nearly all ink or has no clear
            // background.
            EXPECT_GT(clear, strip.width * strip.height / 2);
        }
        // The decoded picture has straight alpha, while place() below adds the colours as they
        // are, so they are multiplied by alpha here.
        for (size_t i = 0; i < strip.rgba.size(); i += 4)
            for (int c = 0; c < 3; ++c) strip.rgba[i + c] = picturefiles::premultiply(strip.rgba[i + c], strip.rgba[i + 3]);
        return strip;
    };
    const std::vector<SStrip> lines = {draw(0, 0, false), draw(1, 0, false), draw(2, 0, false), draw(4, 0, false),
                                       draw(0, 0, true)};
    const SStrip column = draw(0, kVertical, false);
    int32_t lineWidth = 0, linesHeight = 0;
    for (const SStrip& s : lines) {
        lineWidth = std::max(lineWidth, s.width);
        linesHeight += s.height + 10;
    }
    // The column stands 10 pixels to the right of the widest line, so every strip fits the sheet.
    // place() relies on this, as it checks no bounds.
    const int32_t width = lineWidth + 10 + column.width, height = std::max(linesHeight, column.height);
    Bytes sheet(size_t(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t grey = ((x / 16 + y / 16) % 2) ? 200 : 150;  // checkerboard
            uint8_t* p = &sheet[(size_t(y) * width + x) * 4];
            p[0] = p[1] = p[2] = grey;
            p[3] = 255;
        }
    auto place = [&](const SStrip& s, int32_t left, int32_t top) {
        for (int32_t y = 0; y < s.height; ++y)
            for (int32_t x = 0; x < s.width; ++x) {
                const uint8_t* src = &s.rgba[(size_t(y) * s.width + x) * 4];
                uint8_t* dst = &sheet[(size_t(top + y) * width + left + x) * 4];
                // Source over background with premultiplied colours: alpha 0 keeps the
                // checkerboard, 255 replaces it, and white at alpha 128 over 200 gives 128 + 200 *
                // 127 / 255 = 227. No colour exceeds its alpha, so the sum stays within a byte.
                for (int c = 0; c < 3; ++c) dst[c] = uint8_t(src[c] + dst[c] * (255 - src[3]) / 255);
            }
    };
    int32_t top = 0;
    for (const SStrip& s : lines) {
        place(s, 0, top);
        top += s.height + 10;
    }
    place(column, lineWidth + 10, 0);
    // Outside the temporary root, beside the service's binary, so that the picture does not depend
    // on the fixture's folder.
    const std::filesystem::path out = std::filesystem::path(ZELVO_BINARY).parent_path() / "test-output";
    std::filesystem::create_directories(out);
    ASSERT_TRUE(picturefiles::encodePngFile((out / "osd-text.png").string(), sheet.data(), uint32_t(width),
                                            uint32_t(height), picturefiles::EPixelOrder::RGBA));
}
