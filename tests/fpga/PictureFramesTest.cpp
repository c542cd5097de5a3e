// Picture, colour, brightness and screen-mode frames as the FPGA receives them:
// payload bytes after the LAN header, built from a small chassis.
#include <gtest/gtest.h>

#include <cmath>

#include "fpga/ColorSpace.h"
#include "fpga/PictureFrames.h"
#include "fpga/ModeFrames.h"
#include "tests/fpga/FrameTestFixture.h"
#include "tests/support/LogCapture.h"

using namespace frametest;

namespace {

class PictureFrames : public ChassisFrameTest {};

// Payload bytes 0 to 16 for slot 0x00F0 and board type 0xF0: flag and group in bytes 4 and 5, the
// body length low byte first in 14 and 15, the command last. The body length counts the command
// byte.
Bytes header17(uint8_t flag, uint8_t group, uint16_t bodyLength, uint8_t command) {
    return {1, 0xF0, 0, 0, flag, group, 0xF0, 0, 0, 0, 0, 0, 0, 0, uint8_t(bodyLength), uint8_t(bodyLength >> 8),
            command};
}

}  // namespace

// The hue is in 1/1024 degree, so 30 degrees is 30720 (0x7800). Beyond that it is held at 30. The
// null entry in the list must give the same neutral bytes as a group in test mode, only without
// flag and group.
TEST_F(PictureFrames, GroupPictureAdjustIsClampedAndNeutralInTestMode) {
    struct Case {
        const char* name;
        int16_t hue;
        uint16_t saturation;
        int16_t brightCompensation;
        bool testMode;
        // Byte 21 is 1 outside test mode. The hue follows in 22 and 23, saturation in 24 and
        // compensation in 25. Bytes 27 to 29 hold the cosine of the hue scaled by 262144 and 30 to
        // 32 the sine, low byte first: 30 degrees gives 0x0376CF and 0x020000. A cosine of 1 is
        // sent as 0x03FFFF.
        Bytes bytes21to32;
    };
    const Case cases[] = {
        {"+30 degrees", 30720, 10000, 0, false, {1, 0x00, 0x78, 128, 0, 128, 0xCF, 0x76, 0x03, 0x00, 0x00, 0x02}},
        {"+31.5 degrees is sent as +30", 32256, 10000, 0, false,
         {1, 0x00, 0x78, 128, 0, 128, 0xCF, 0x76, 0x03, 0x00, 0x00, 0x02}},
        {"-30 degrees sets bit 15", -30720, 10000, 0, false,
         {1, 0x00, 0xF8, 128, 0, 128, 0xCF, 0x76, 0x03, 0x00, 0x00, 0x02}},
        {"saturation and compensation clamped", 0, 25000, -50, false,
         {1, 0, 0, 254, uint8_t(-120), 128, 0xFF, 0xFF, 0x03, 0, 0, 0}},
        {"sender test mode", 30720, 25000, 20, true, {0, 0, 0, 128, 0, 128, 0xFF, 0xFF, 0x03, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use group 3, so a fresh chassis keeps the settings of one case out of the
        // next.
        resetChassis();
        COutputGroup* g = group(3);
        // The setter takes an unsigned value, so -30720 goes in as its bit pattern 0x8800. The
        // frame holds sign and magnitude instead: 0x7800 with bit 15 set, 0xF800.
        g->setHue(static_cast<uint16_t>(c.hue));
        g->setSaturation(c.saturation);
        g->setBrightCompensation(static_cast<uint16_t>(c.brightCompensation));
        g->setContrast(10000);
        g->setSenderTestMode({0, static_cast<uint8_t>(c.testMode ? 1 : 0)});
        const auto frames = setPictureAdjust_ex({g, nullptr});
        ASSERT_EQ(frames.size(), 2u);
        const Bytes p = lanPayloadOf(frames[0]);
        ASSERT_EQ(p.size(), 33u);
        EXPECT_EQ(slice(p, 0, 17), header17(1, g->getFpgaGroupIdx(), 17, 0x8C));
        EXPECT_EQ(p[17], 0xFF);
        EXPECT_EQ(slice(p, 21, 12), c.bytes21to32);
        const Bytes none = lanPayloadOf(frames[1]);
        EXPECT_EQ(slice(none, 4, 2), (Bytes{0, 0})) << "a null entry has no group";
        EXPECT_EQ(slice(none, 21, 12), (Bytes{0, 0, 0, 128, 0, 128, 0xFF, 0xFF, 0x03, 0, 0, 0}));
    }
}

TEST_F(PictureFrames, InputPictureAdjustIsSentUnclamped) {
    CInputBoardSimulator* board = inputBoard(17, Board_HDMIx4In, {0x20, 0x20});
    // 40 degrees lies beyond the 30 at which a group's hue is held, so a clamp applied to the
    // input path would change the bytes checked below.
    board->getInputPort(1)->getVideoSource()->setHue(40 * 1024);
    board->getInputPort(1)->getVideoSource()->setSaturation(10000);
    board->getInputPort(1)->getVideoSource()->setContrast(10000);
    setVideoPictureAdjust(0xFFFF, 0, 0, 0);
    setVideoPictureAdjust(17, Board_HDMIx4In, 0, 6);  // port index above 5: refused
    ASSERT_TRUE(links[EOutputLink::FpgaLan].waitForCount(2));
    // The refused call could only show as a third frame, so the test waits a little longer before
    // it insists on exactly two.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto sent = links[EOutputLink::FpgaLan].sent();
    ASSERT_EQ(sent.size(), 2u) << "one frame per port";
    const Bytes p = lanPayloadOf(sent[1].sfw);
    EXPECT_EQ(sent[1].sfw->interval, 2u);
    EXPECT_EQ(slice(p, 16, 3), (Bytes{0x8C, 0x01, 1}));
    // 640 << 6 is 40960, the same as 40 x 1024. A hue held at 30 degrees would read 30720.
    EXPECT_EQ(u16At(p, 22), 640u << 6) << "40 degrees, not clamped to 30";
    // The cast cuts off the fraction: 200813.95 becomes 200813. The comparison is exact, so
    // rounding here would miss by one.
    const auto cosine = static_cast<uint32_t>(std::cos(40.0 / 180 * 3.1415925) * 262144);
    EXPECT_EQ(p[27] | p[28] << 8 | p[29] << 16, cosine);
}

// The table starts at payload byte 22 with 8 bytes per net port. The first byte of an entry is the
// brightness, 255 x 5000 / 10000 = 127 (0x7F). Twelve entries give 22 + 96 = 118 bytes, of which
// 102 (0x66) are body.
TEST_F(PictureFrames, NetportBrightnessPerBoard) {
    COutputGroup* g = group(0);
    g->setBright(5000);
    netportBoard(24, 12, g);
    const auto frames = setNetportBright_ex();
    ASSERT_EQ(frames.size(), 1u);
    const Bytes p = lanPayloadOf(frames[0]);
    ASSERT_EQ(p.size(), 118u);
    EXPECT_EQ(slice(p, 4, 2), (Bytes{1, 0}));
    EXPECT_EQ(slice(p, 14, 4), (Bytes{0x66, 0x00, 0x80, 0x01}));
    for (size_t n = 0; n < 12; ++n)
        EXPECT_EQ(slice(p, 22 + 8 * n, 8), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0})) << n;

    // Gamma encoding without better gray; a port without group runs at its
    // own brightness; sender test mode sends full values.
    resetChassis();
    COutputGroup* gamma = group(0);
    // Turning better gray off changes the fifth byte of the port's entry from 1 to 0.
    gamma->setBetterGray(0);
    gamma->setBright(10000);
    COutputGroup* testing = group(1);
    testing->setSenderTestMode({0, 1});
    CNetportBoardSimulator* board = netportBoard(24, 3, gamma);
    // Video indexes 0, 1 and 2 now stand for three situations: a gamma group, no group, and a
    // group in test mode. Their entries start at bytes 22, 30 and 38.
    board->getNetportByVideoIdx(1)->setOutputGroup(nullptr);
    board->getNetportByVideoIdx(2)->setOutputGroup(testing);
    basic().setNetportGroupEnable(1);
    tagSNetportGroupInfo half{};
    half.bright = 5000;
    // The content is a bit mask over video indexes, so 0x02 picks index 1, the port that has just
    // lost its output group.
    half.content[0] = 0x02;  // video index 1
    basic().setNetportGroupInfo(0, half);
    // Building the frame also writes the net port group's brightness into the port itself, which
    // is why getBright returns 5000 afterwards.
    const Bytes q = lanPayloadOf(setNetportBright_ex().at(0));
    ASSERT_EQ(q.size(), 22u + 24u);
    EXPECT_EQ(slice(q, 22, 5), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(slice(q, 30, 5), (Bytes{127, 0xFF, 0xFF, 0xFF, 0})) << "255 x 5000 / 10000";
    EXPECT_EQ(slice(q, 38, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(board->getNetportByVideoIdx(1)->getBright(), 5000);

    // Groups off: every net port back to full brightness.
    basic().setNetportGroupEnable(0);
    // Called directly, without building a frame, to show that this step alone restores the stored
    // 10000.
    applyNetportGroupBright();
    EXPECT_EQ(board->getNetportByVideoIdx(1)->getBright(), 10000);
}

// Fourteen ports meet a table of twelve, so two are left out with a log line apiece. The frame
// keeps its full size of 118 bytes instead of growing past the table.
TEST_F(PictureFrames, NetportWithoutPlaceInTheTableIsSkippedAndLogged) {
    COutputGroup* g = group(0);
    netportBoard(24, 14, g);
    zelvotest::LogCapture log;
    const Bytes p = lanPayloadOf(setNetportBright_ex().at(0));
    EXPECT_EQ(p.size(), 22u + 8 * 12) << "the table has twelve entries";
    EXPECT_EQ(log.count("has no entry in the frame"), 2u);
}

TEST_F(PictureFrames, BrightnessAboveTheScaleDoesNotWrapToDark) {
    inputBoard(17, Board_HDMIx4In, {0x20});
    CVideoSource* video = sim->getInputPort(17, Board_HDMIx4In, 0, true)->getVideoSource();
    // Twice the 10000 that counts as full. The 16-bit value in bytes 22 and 23 must stop at
    // 0xFFFF, as an overflow would keep only the low bits.
    video->setVideoBright(20000);
    video->setColorR(10000);
    setVideoBright(17, Board_HDMIx4In);
    setBalance(99, Board_HDMIx4In);  // no board there: nothing
    ASSERT_TRUE(links[EOutputLink::FpgaLan].waitForCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(links[EOutputLink::FpgaLan].count(), 1u);
    const Bytes p = lanPayloadOf(links[EOutputLink::FpgaLan].sent()[0].sfw);
    ASSERT_EQ(p.size(), 70u);
    EXPECT_EQ(slice(p, 16, 2), (Bytes{0x80, 0x02}));
    EXPECT_EQ(slice(p, 22, 2), (Bytes{0xFF, 0xFF}));
}

TEST_F(PictureFrames, GreyRangeOfBoard26GoesToTheMcuVideoLine) {
    inputBoard(17, 0x26, {0x20, 0x20});
    // The last argument is the FPGA slot 0x0105. It appears in the frame as 05 01 in place of the
    // board's own slot 18.
    inputBoard(18, Board_HDMIx4In, {0x20}, 0x0105);
    sim->getInputPort(17, 0x26, 1, true)->getVideoSource()->setGrayRangeExtend(3);
    setGrayRangeExtend(0xFFFF, 0);
    ASSERT_TRUE(links[EOutputLink::McuVideo].waitForCount(1));
    ASSERT_TRUE(links[EOutputLink::FpgaLan].waitForCount(1));
    const auto mcu = links[EOutputLink::McuVideo].sent()[0].sfw;
    EXPECT_EQ(mcu->interval, 10u);
    const Bytes m(mcu->bytes().begin(), mcu->bytes().end());
    // Here the board's slot 17 stands in the header as it is. Byte 3 repeats the frame's interval,
    // 10 on this line and 2 on the LAN.
    EXPECT_EQ(slice(m, 0, 8), (Bytes{1, 17, 0, 10, 1, 0, 0x26, 1}));
    // After the length 11 and the command 0x6B, byte 20 counts the inputs and one value per input
    // follows: 0 for input 0 and 3 for input 1.
    EXPECT_EQ(slice(m, 14, 9), (Bytes{11, 0, 0x6B, 0, 0, 0, 2, 0, 3}));
    const auto lan = links[EOutputLink::FpgaLan].sent()[0].sfw;
    EXPECT_EQ(lan->interval, 2u);
    EXPECT_EQ(slice(lanPayloadOf(lan), 0, 8), (Bytes{1, 0x05, 0x01, 2, 1, 0, 1, 0})) << "FPGA slot and index";
}

TEST_F(PictureFrames, GamutFramePerGroup) {
    COutputGroup* measuring = group(0);
    measuring->setSenderTestMode({0, 1});
    COutputGroup* off = group(1);
    off->enablePreciseColor(0);
    COutputGroup* rec709 = group(2);
    rec709->enablePreciseColor(1);
    rec709->setOutputColorSpaceMode(7);
    rec709->setAfterCaliScreenLxyMode(2);
    rec709->setAfterCaliScreenColorSpace(1);

    // The order matters: the group with negative elements comes first, so sign flags carried over
    // from one frame to the next would show in the measuring group's frame.
    const auto frames = setGamutConversionCoefficient_ex({rec709, measuring, off});
    ASSERT_EQ(frames.size(), 3u);
    // Rec.2020 source on a Rec.709 screen: negative off-diagonal elements.
    const Bytes wide = lanPayloadOf(frames[0]);
    ASSERT_EQ(wide.size(), 51u);
    EXPECT_EQ(slice(wide, 0, 17), header17(1, rec709->getFpgaGroupIdx(), 35, 0x5C));
    EXPECT_NE(wide[40], 0) << "sign flags";
    // Building the frame also stores the unpacked matrix in the group. It must equal a direct
    // calculation from source row 7 and screen gamut row 1.
    ColorMatrix stored{};
    rec709->getGamutCoefficients(stored.data(), sizeof stored);
    ColorMatrix expected{};
    CColorSpaceTransForm::calcColorTransformCoef(CPreciseColorSpace::sourceRow(7), CPreciseColorSpace::gamutRow(1),
                                                 {}, false, true, false, expected);
    EXPECT_EQ(stored, expected);

    const Bytes m = lanPayloadOf(frames[1]);
    EXPECT_EQ(slice(m, 20, 22),
              (Bytes{0, 0, 0x40, 0, 0x40, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "identity while measuring; no sign flag left over from the first group";
    const Bytes o = lanPayloadOf(frames[2]);
    // Bytes 22 to 40 hold the packed matrix with its sign flags. With precise colour off they are
    // all zero and byte 41 is 255.
    EXPECT_EQ(slice(o, 22, 19), Bytes(19, 0));
    EXPECT_EQ(o[41], 255);
}

TEST_F(PictureFrames, FrequencyMultiplicationAreas) {
    basic().setActiveOutputBoardKind(0);  // net-port boards drive the screens
    COutputGroup* g = group(0);
    netportBoard(24, 12, g);
    for (uint8_t i = 0; i < 12; ++i) {
        tagSOGOutputPortArea area{};
        area.videoIdx = i;
        area.x = 100 * i;
        area.y = 7;
        g->addOutputPortArea(area, false);
    }
    // 255 asks for all ten frames, with the index in byte 20. A single index gives one frame, and
    // 10 lies past the last one, so it gives none.
    const auto frames = setFreqMultArea_ex({g}, 255);
    ASSERT_EQ(frames.size(), 10u);
    for (size_t s = 0; s < frames.size(); ++s) {
        const Bytes p = lanPayloadOf(frames[s]);
        ASSERT_EQ(p.size(), 79u);
        EXPECT_EQ(p[16], 0x37);
        EXPECT_EQ(p[20], s);
        EXPECT_EQ(frames[s]->interval, 2u);
        // Positions start at byte 31 with 4 bytes per port, x before y and both low byte first, so
        // port 3 begins at byte 43 and x = 300 reads 44, 1. Twelve ports end the payload at 79
        // bytes.
        EXPECT_EQ(slice(p, 31 + 4 * 3, 4), (Bytes{44, 1, 7, 0})) << "port 3 at (300, 7)";
    }
    EXPECT_EQ(setFreqMultArea_ex({g}, 3).size(), 1u);
    EXPECT_TRUE(setFreqMultArea_ex({g}, 10).empty());

    // In 3D the frames stand for the two eyes, so asking for all of them gives two instead of ten.
    g->enable3D(1);
    const auto eyes = setFreqMultArea_ex({g}, 255);
    ASSERT_EQ(eyes.size(), 2u);
    EXPECT_EQ(lanPayloadOf(eyes[0])[20], 0);
    EXPECT_EQ(lanPayloadOf(eyes[1])[20], 1);
}

TEST_F(PictureFrames, DeviceAndGroupModeFrames) {
    COutputGroup* g = group(4);
    basic().setDeviceMode(1);
    basic().setFiberMode(3);
    const Bytes lowDelay = lanPayloadOf(setZeroOrLowDelay_ex({g}).at(0));
    EXPECT_EQ(slice(lowDelay, 14, 3), (Bytes{7, 0, 0x40})) << "23 bytes, padded to 32 on the wire";
    // Byte 22 is the last of the 23 real bytes (16 of header and 7 of body). What follows is
    // padding.
    EXPECT_EQ(lowDelay[22], 1) << "device mode 1 turns low delay on";
    setFiberWorkingMode();
    ASSERT_TRUE(links[EOutputLink::FpgaLan].waitForCount(1));
    EXPECT_EQ(slice(lanPayloadOf(links[EOutputLink::FpgaLan].sent()[0].sfw), 16, 7), (Bytes{0x56, 0, 0, 0, 0, 0, 0}))
        << "fiber mode 3 is sent as 0";
}

TEST_F(PictureFrames, GamutFollowsAnHdrInput) {
    COutputGroup* g = group(0);
    CInputBoardSimulator* board = inputBoard(17, Board_HDMIx4In, {0x20});
    uint8_t hdr[CVideoSource::kHdrSize] = {};
    hdr[5] = 3;    // EOTF range
    hdr[33] = 7;   // colour type: HDR colour space 8
    hdr[34] = 1;   // the input carries HDR
    board->getInputPort(0)->getVideoSource()->setHdrColorInfo(hdr);
    tagSOGLayerInfo layer{};
    // Slot, board type and video index lead from the layer to the input whose HDR data was set
    // above. Without a layer the group has no input to follow, as the end of this test shows.
    layer.layerId = 1;
    layer.boardSlot = 17;
    layer.boardType = static_cast<int8_t>(Board_HDMIx4In);
    layer.videoIdx = 0;
    layer.flags = kLayerSourcePresent;
    g->setOGLayers({layer});
    g->setHdrMode(1);
    g->enablePreciseColor(1);
    g->setAfterCaliScreenLxyMode(2);
    g->setAfterCaliScreenColorSpace(1);
    g->setAfterCaliScreenColorSpaceBright(2000);
    g->setBright(10000);

    const Bytes p = lanPayloadOf(setGamutConversionCoefficient_ex({g}).at(0));
    EXPECT_EQ(slice(p, 20, 2), (Bytes{1, 3})) << "HDR on, EOTF range of the input";
    EXPECT_EQ(p[41], 17) << "2000 nits";
    ColorMatrix expected{};
    CColorSpaceTransForm::calcColorTransformCoef(CPreciseColorSpace::sourceRow(8), CPreciseColorSpace::gamutRow(1),
                                                 {}, false, true, false, expected);
    tagSGamutCoefficients packed;
    // Packs the expected matrix the way the builder does, so that all 19 bytes, sign flags
    // included, can be compared.
    packGamutCoefficients(&packed, &expected);
    EXPECT_EQ(slice(p, 22, 19), Bytes(packed.bytes, packed.bytes + 19));

    // A layer whose input is gone builds what no layer builds: a group left
    // without a frame keeps what an earlier push wrote.
    g->setOGLayers({});
    const Bytes noLayer = lanPayloadOf(setGamutConversionCoefficient_ex({g}).at(0));
    // Slot 18 holds no board, so the lookup fails although the layer still claims a source. The
    // builder logs this and must return the very bytes it gives for no layer at all.
    layer.boardSlot = 18;
    g->setOGLayers({layer});
    zelvotest::LogCapture log;
    const std::vector<FrameWrapperPtr> gone = setGamutConversionCoefficient_ex({g});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(lanPayloadOf(gone[0]), noLayer);
    EXPECT_EQ(noLayer[20], 0) << "HDR off without the input's flag";
    EXPECT_TRUE(log.contains("setGamutConversionCoefficient find input port fail!"));
}
