// Subtitle frames: the OSD window computation, the subtitle parameter frame
// with its scroll step, and the bitmap cut into row pieces.
#include <gtest/gtest.h>

#include "device/COGOsdInfo.h"
#include "device/COutputGroup.h"
#include "fpga/SubtitleFrames.h"
#include "tests/fpga/FrameBuilderFixture.h"

using namespace framebuild;

namespace {

// Each case puts subtitle records, and sometimes a layer, on one output group, calls a frame
// builder and reads the returned frames directly; nothing goes over a link. The builder takes its
// subtitle from the group: the record with the current subtitle id if one is set, otherwise the
// single enabled one placed by its layer. Multi-byte fields are stored low byte first. The window
// computation is tested by itself, without the fixture.
class SubtitleFrames : public FrameBuilderTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because the next line already uses the inherited
        // helper.
        FrameBuilderTest::SetUp();
        group = helper->addOutputGroup(1, 1, 0);
        group->setCanvasSize(1920, 1080);
        group->setCurrentVsync(0, tagSVideoId{}, 60.0f);
    }
    // A subtitle OSD whose font is 200 pixels high (267 x 100 % x 0.75).
    COGOsdInfo subtitle(uint8_t id, uint32_t speed) {
        COGOsdInfo osd;
        osd.id = id;
        osd.flag = 0;
        osd.enable = 1;
        osd.type = 0;
        osd.displayX = 10;
        osd.displayY = 20;
        osd.displayWidth = 640;
        osd.displayHeight = 267;
        osd.pictureWidth = 1280;
        osd.pictureHeight = 64;
        // The size is a percentage of the display height: 267 x 1.00 x 0.75 = 200.25, cut to 200
        // pixels.
        osd.textParam.fontSize = 100;
        osd.scrollEnable = 1;
        osd.scrollDirection = 1;
        osd.scrollSpeed = speed;
        return osd;
    }
    void put(const COGOsdInfo& osd) {
        // setOsd fails for an id the group does not hold yet, and the record is then added. A case
        // can therefore put the same id again and again with new values.
        if (!group->setOsd(osd.id, osd)) group->addOsd(osd, osd.id);
    }
    COutputGroup* group = nullptr;
};

}  // namespace

TEST(OsdWindow, ClipsTheLayerToTheVisibleArea) {
    struct Case {
        uint8_t pvw;
        SOsdRect input, output;
    };
    // The layer is as large as the picture and starts 100 pixels left of the area, so 300 of its
    // 400 columns remain: input starts at 100 and output at 0. With the preview flag every number
    // is halved, 100 to 50 and 300 to 150.
    const Case cases[] = {
        {0, {100, 0, 300, 300}, {0, 0, 300, 300}},
        {1, {50, 0, 150, 150}, {0, 0, 150, 150}},
    };
    for (const Case& c : cases) {
        SOsdRect input, output;
        calcOsdWindow(input, output, {0, 0, 400, 300}, {0, 0, 1920, 1080}, {-100, 0, 400, 300}, c.pvw);
        EXPECT_EQ(input, c.input) << int(c.pvw);
        EXPECT_EQ(output, c.output) << int(c.pvw);
    }
    // Nothing written for a layer off the area or an empty one.
    const SOsdRect untouched{1, 2, 3, 4};
    // One layer starts right of the 1920 wide area, the other has no width. The caller's
    // rectangles keep their old contents, so a caller must initialise them itself.
    for (const SOsdRect& layer : {SOsdRect{2000, 0, 100, 100}, SOsdRect{0, 0, 0, 100}}) {
        SOsdRect input = untouched, output = untouched;
        calcOsdWindow(input, output, {0, 0, 400, 300}, {0, 0, 1920, 1080}, layer, 0);
        EXPECT_EQ(input, untouched);
        EXPECT_EQ(output, untouched);
    }
}

TEST_F(SubtitleFrames, ScrollStepFollowsSpeedFontAndVsync) {
    struct Case {
        uint32_t speed;
        uint16_t fontSize;  // percent; 100 gives 200 pixels
        float rate;
        uint8_t kind;
        uint32_t value;
    };
    // At font size 100 the rows of kind 1 fit (speed - 3) x 60 / rate: 5 gives 2, 4 gives 1, and
    // 300 at 30 Hz gives 297 x 2 = 594.
    const Case cases[] = {
        {5, 100, 60.0f, 1, 2}, {4, 100, 60.0f, 1, 1}, {1, 100, 60.0f, 0, 4}, {0, 100, 60.0f, 0, 0},
        {300, 100, 30.0f, 1, 594},  // twice as far a frame at half the rate
        {2, 0, 60.0f, 1, 1},        // no font size: the fastest slow step, no division by zero
        {5, 100, 0.0f, 0, 0},       // no vsync rate
    };
    group->setCurrentSubtitleOsdId(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " " << c.fontSize << " " << c.rate);
        COGOsdInfo osd = subtitle(3, c.speed);
        osd.textParam.fontSize = c.fontSize;
        put(osd);
        // The rate is set on every pass because it replaces the 60 Hz from the set-up and would
        // otherwise carry over from the row before.
        group->setCurrentVsync(0, tagSVideoId{}, c.rate);
        const auto frames = setSubtitleParam_ex({group}, 0, 1);
        ASSERT_EQ(frames.size(), 1u);
        const Bytes p = payloadOf(frames[0]);
        EXPECT_EQ(p[87], c.kind);
        // The step is a 24-bit number; 594 = 0x0252 arrives as 0x52, 0x02, 0.
        EXPECT_EQ(uint32_t(p[88] | p[89] << 8 | p[90] << 16), c.value);
    }
}

TEST_F(SubtitleFrames, DisableUsesTheCurrentSubtitleRecord) {
    put(subtitle(2, 0));
    put(subtitle(4, 0));
    group->setCurrentSubtitleOsdId(4);
    const auto frames = disableSubtitle_ex({nullptr, group});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->slot, 0) << "the payload alone names the main board";
    EXPECT_EQ(frames[0]->debug, "setSubtitleParam_ex");
    const Bytes p = payloadOf(frames[0]);
    ASSERT_EQ(p.size(), 99u);
    EXPECT_EQ(slice(p, 14, 5), (Bytes{83, 0, 0x66, 2, 1}));
    // The high half of this byte holds the subtitle id and the low half the enable: 0x40 is id 4
    // switched off, so record 2 was not taken. The next case expects 0x21, id 2 switched on.
    EXPECT_EQ(p[34], 0x40);
    // The picture width 1280 = 0x0500 is sent as 0x00, 0x05. In the windows below, the height 267
    // = 0x010B likewise appears as 11, 1.
    EXPECT_EQ(slice(p, 39, 5), (Bytes{0x00, 0x05, 64, 0, 1}));
    // Input (0, w, 0, h), output (x, w, y, h).
    EXPECT_EQ(slice(p, 47, 16), (Bytes{0, 0, 0x80, 2, 0, 0, 11, 1, 10, 0, 0x80, 2, 20, 0, 11, 1}));
    EXPECT_EQ(slice(p, 67, 8), (Bytes{0, 0, 255, 0, 255, 0, 255, 0})) << "font colour";
    EXPECT_EQ(p[76], 2) << "an opaque background";
    EXPECT_EQ(slice(p, 85, 2), (Bytes{1, 1}));
}

TEST_F(SubtitleFrames, SingleEnabledSubtitleTakesItsLayerWindows) {
    put(subtitle(2, 0));
    tagSOGLayerInfo layer{};
    layer.layerId = COutputGroup::kFirstLayerId;
    layer.sourceType = 4;
    // The layer refers to the subtitle by its id; no current subtitle id is set in this case.
    layer.resourceId = 2;
    layer.flags = 0x08;
    layer.x = -100;
    layer.width = 400;
    layer.height = 300;
    group->setOGLayers({layer});
    const Bytes p = payloadOf(setSubtitleParam_ex({group}, 0, 0).at(0));
    EXPECT_EQ(p[34], 0x21);
    // The layer is cut at the left edge: input x 100 and width 300 (0x012C), output x 0 and width
    // 300. The record's own position 10, 20 is not used.
    EXPECT_EQ(slice(p, 47, 20), (Bytes{100, 0, 0x2C, 1, 0, 0, 0x2C, 1, 0, 0, 0x2C, 1, 0, 0, 0x2C, 1, 100, 0, 0, 0}));

    group->setOGLayers({});
    const Bytes noLayer = payloadOf(setSubtitleParam_ex({group}, 0, 0).at(0));
    // Without a layer the windows are zero, unlike the disable case, which falls back on the
    // record's own display rectangle.
    EXPECT_EQ(slice(noLayer, 47, 20), Bytes(20, 0));
}

TEST_F(SubtitleFrames, BitmapRowsAreCutIntoPieces) {
    group->setCurrentSubtitleOsdId(5);
    // Two rows of 20000 bits (2500 bytes), then 100 bytes of a third.
    Bytes bitmap(5100);
    // The values repeat every 256 bytes, but the pieces start at 0, 64, 196, 4 and 136, so data
    // cut at another piece's offset would not match.
    for (size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = static_cast<uint8_t>(i);
    const auto frames = osdBitmapData_ex({group, nullptr}, bitmap.data(), bitmap.size(), 20000);
    struct Piece {
        size_t n, firstPixel, row, offset;
    };
    // A piece holds at most 1344 bytes and never crosses a row end, so a 2500-byte row becomes
    // 1344 + 1156. At one bit per pixel the second piece starts at pixel 1344 x 8 = 10752.
    const Piece pieces[] = {{1344, 0, 0, 0},    {1156, 10752, 0, 1344}, {1344, 0, 1, 2500},
                            {1156, 10752, 1, 3844}, {100, 0, 2, 5000}};
    ASSERT_EQ(frames.size(), std::size(pieces));
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Piece& e = pieces[i];
        // The 86 bytes are the 32-byte link header and the 54 payload bytes before the bitmap. The
        // length field leaves out the first 16 of those, hence 38 + n.
        EXPECT_EQ(frames[i]->bufferSize, int64_t(86 + e.n));
        EXPECT_EQ(frames[i]->channelType, FrameChannelType_ATF_LAN);
        EXPECT_TRUE(frames[i]->id.empty());
        const Bytes p = payloadOf(frames[i]);
        EXPECT_EQ(slice(p, 0, 7), (Bytes{1, 0xF0, 0, 0, 1, 1, 0xF0}));
        EXPECT_EQ(u16At(p, 14), 38 + e.n);
        EXPECT_EQ(slice(p, 16, 3), (Bytes{0x65, 2, 5}));
        EXPECT_EQ(u16At(p, 42), 8 * e.n);
        EXPECT_EQ(p[44], 1);
        EXPECT_EQ(u16At(p, 46), e.firstPixel);
        EXPECT_EQ(u16At(p, 48), e.row);
        EXPECT_EQ(u16At(p, 50), e.n);
        EXPECT_EQ(slice(p, 54, e.n), slice(bitmap, e.offset, e.n));
    }
    // A width of 0 gives no row length to cut by, so the result is an empty list, as it is for a
    // bitmap of no bytes.
    EXPECT_TRUE(osdBitmapData_ex({group}, bitmap.data(), bitmap.size(), 0).empty()) << "row width 0";
    EXPECT_TRUE(osdBitmapData_ex({group}, bitmap.data(), 0, 20000).empty());
}
