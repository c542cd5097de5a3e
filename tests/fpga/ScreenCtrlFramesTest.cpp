// Test mode, trimming, camera, alpha and freeze frames, and the device-wide
// input frames (hot backup, splice, audio), built from a small chassis.
#include <gtest/gtest.h>

#include "fpga/HotBackupFrames.h"
#include "fpga/TestFrames.h"
#include "tests/fpga/FrameTestFixture.h"

using namespace frametest;

namespace {

class ScreenCtrlFrames : public ChassisFrameTest {
protected:
    // A shown, bound OSD layer of `sourceType` showing OSD `id` of `kind`.
    void showOsd(COutputGroup* g, int8_t sourceType, uint8_t id, uint8_t kind, uint8_t transparency) {
        // Stores the OSD first and then appends a layer that points to it by `resourceId`. The
        // list is copied, extended and set again, so layers from earlier calls stay and the new
        // one lies on top.
        COGOsdInfo osd;
        osd.type = kind;
        osd.opacity = transparency;
        osd.id = id;
        // When the group does not take a new OSD, the values are written with setOsd instead, so
        // the OSD has the wanted opacity either way.
        if (!g->addOsd(osd, id)) g->setOsd(id, osd);
        tagSOGLayerInfo layer{};
        layer.layerId = 100 + id;
        layer.sourceType = sourceType;
        layer.resourceId = id;
        layer.flags = kLayerSourcePresent;
        std::vector<tagSOGLayerInfo> layers = g->getOGLayers();
        layers.push_back(layer);
        g->setOGLayers(layers);
    }

    // The type is fixed at 0x20, the one these tests give to the ports of the board in slot 17.
    tagSVideoId videoOf(uint16_t slot, uint8_t boardType, uint8_t idx) { return {slot, boardType, 0, 0x20, idx}; }
};

}  // namespace

TEST_F(ScreenCtrlFrames, TestModeFrames) {
    COutputGroup* off = group(0);
    COutputGroup* on = group(1);
    on->setSenderTestMode({3, 0});
    on->setTestModeRGB(0x1234, 0x5678, 0x9ABC);
    // One frame per group, in the order of the list. The first group keeps its defaults, so the
    // two frames show which bytes the test mode changes: 26 and 30.
    const auto frames = setTestMode_ex({off, on});
    ASSERT_EQ(frames.size(), 2u);
    const Bytes p0 = lanPayloadOf(frames[0]), p1 = lanPayloadOf(frames[1]);
    // Bytes 14 and 15 hold the little-endian count of the bytes from 16 on, and 16 is the command.
    EXPECT_EQ(slice(p0, 14, 3), (Bytes{15, 0, 0x64}));
    EXPECT_EQ(slice(p0, 26, 5), (Bytes{0, 60, 0, 0, 0}));
    EXPECT_EQ(slice(p1, 4, 2), (Bytes{1, 1}));
    EXPECT_EQ(slice(p1, 26, 5), (Bytes{1, 60, 0, 0, 3}));
    const Bytes rgb = lanPayloadOf(setTestModeRgb_ex({on}).at(0));
    // Three 16-bit colours, low byte first: 0x1234 goes out as 34 12.
    EXPECT_EQ(slice(rgb, 27, 6), (Bytes{0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}));
}

TEST_F(ScreenCtrlFrames, TrimmingCrosshairOnlyInsideTheCanvas) {
    COutputGroup* g = group(0);
    g->setCanvasSize(1920, 1080);
    SEnableTrimming trimming{};
    trimming.enable = 1;
    trimming.backR = 1, trimming.backG = 2, trimming.backB = 3;
    trimming.frontR = 4, trimming.frontG = 5, trimming.frontB = 6;
    g->setTrimming(trimming);
    // Crosshair record by byte: 0 y valid, 1 y, 3 x valid, 4 x, 6 y start,
    // 8 y end, 10 x start, 12 x end.
    const uint8_t crosshair[14] = {1, 0x1C, 0x02, 1, 0x80, 0x07, 10, 0, 20, 0, 30, 0, 40, 0};  // y 540, x 1920
    STrimmingCrosshairCommand command{};
    // The record is filled byte by byte, which pins the layout given above: 80 07 is 1920 and 1C
    // 02 is 540.
    std::memcpy(&command.crosshair, crosshair, sizeof crosshair);
    g->setTrimmingCrosshair(command);

    // The list of groups is empty, yet the frame of the existing group is expected; `at(0)` throws
    // if there is none.
    const Bytes p = lanPayloadOf(setTrimming_ex({}).at(0));
    // 44 bytes less the 16 in front of the command give the 28 found at offset 14.
    ASSERT_EQ(p.size(), 44u);
    EXPECT_EQ(slice(p, 14, 4), (Bytes{28, 0, 0x61, 1}));
    // The canvas size, then the front colour before the back colour, the reverse of the order in
    // which they were set above.
    EXPECT_EQ(slice(p, 20, 10), (Bytes{0x80, 0x07, 0x38, 0x04, 4, 5, 6, 1, 2, 3}));
    // Columns run from 0 to 1919, so 1920 is already outside. The flag that x decides stands
    // before the y value, and the one that y decides, at 33, before the x value.
    EXPECT_EQ(p[30], 0) << "x equal to the canvas width";
    EXPECT_EQ(slice(p, 31, 3), (Bytes{0x1C, 0x02, 1})) << "y 540 inside";
    // The x value is sent even though its flag is off. The x range 30 to 40 comes before the y
    // range 10 to 20, while the record has them the other way round.
    EXPECT_EQ(slice(p, 34, 10), (Bytes{0x80, 0x07, 30, 0, 40, 0, 10, 0, 20, 0}));
}

TEST_F(ScreenCtrlFrames, CameraWindowIsClippedToTheCanvas) {
    COutputGroup* g = group(0);
    g->setCanvasSize(1920, 1080);
    struct Case {
        const char* name;
        uint16_t x, y, w, h;
        Bytes window;  // offsets 24-31
        uint8_t byte43;
        uint8_t byte34;
    };
    // The window goes out as x, width, y, height. In the second case 1080 - 1000 = 80 rows remain
    // and bit 1 of byte 43 is cleared. In the third, x = 2000 lies beyond 1920, so the window and
    // bytes 34 and 43 become zero.
    const Case cases[] = {
        {"inside", 100, 100, 200, 200, {100, 0, 200, 0, 100, 0, 200, 0}, 0x0F, 0xA3},
        {"ends below the canvas", 100, 1000, 200, 200, {100, 0, 200, 0, 0xE8, 0x03, 80, 0}, 0x0D, 0xA3},
        {"starts right of the canvas", 2000, 100, 200, 200, {0, 0, 0, 0, 0, 0, 0, 0}, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCameraCorrect cam{};
        cam.enable = 1;
        cam.words[0] = 4000;
        cam.words[1] = 500;
        cam.words[2] = c.x, cam.words[3] = c.y, cam.words[4] = c.w, cam.words[5] = c.h;
        // Distinct values show where a byte ends up: entry i goes out at offset 32 + i, so 34
        // carries 0xA3, and 32 + 15 = 47 is the frame size.
        for (uint8_t i = 0; i < 15; ++i) cam.bytes[i] = static_cast<uint8_t>(0xA1 + i);
        // Sent from all ones, so a zero bit in byte 43 was cleared while the frame was built; even
        // for a window inside the canvas the upper four bits are gone.
        cam.bytes[11] = 0xFF;
        g->setCameraCorrect(cam);
        const Bytes p = lanPayloadOf(setCameraCorrect_ex({}).at(0));
        ASSERT_EQ(p.size(), 47u);
        // Taken separately for both directions: min(1920, 4000) = 1920 and min(1080, 500) = 500.
        EXPECT_EQ(slice(p, 20, 4), (Bytes{0x80, 0x07, 0xF4, 0x01})) << "smaller of canvas and record";
        EXPECT_EQ(slice(p, 24, 8), c.window);
        EXPECT_EQ(p[43], c.byte43);
        EXPECT_EQ(p[34], c.byte34);
        EXPECT_EQ(p[32], 0xA1) << "bytes outside the window pass unchanged";
    }
}

TEST_F(ScreenCtrlFrames, AlphaOfBackgroundOsdAndLogo) {
    COutputGroup* plain = group(0);
    COutputGroup* withOsd = group(1);
    showOsd(withOsd, kSourceSubtitle, 2, 0, 50);
    // The null entry is skipped without a gap: two groups with three frames each.
    const auto frames = setAlpha_ex({plain, nullptr, withOsd});
    ASSERT_EQ(frames.size(), 6u);
    // Each entry holds the value at 21, then the index at 20. The value is little-endian with 256
    // as opaque: a transparency of 50 gives (100 - 50) * 256 / 100 = 128, or 80 00. Without an OSD
    // the second and third frames carry 256, and the background is 0.
    const Bytes expected[6][2] = {{{0, 0}, {0}}, {{0, 1}, {1}}, {{0, 1}, {2}},
                                  {{0, 0}, {0}}, {{0x80, 0}, {1}}, {{0x80, 0}, {2}}};
    for (size_t i = 0; i < 6; ++i) {
        const Bytes p = lanPayloadOf(frames[i]);
        EXPECT_EQ(slice(p, 14, 3), (Bytes{7, 0, 0x85})) << i;
        EXPECT_EQ(p[20], expected[i][1][0]) << i;
        EXPECT_EQ(slice(p, 21, 2), expected[i][0]) << i;
    }
    showOsd(plain, kSourceLogo, 7, 1, 25);
    // A logo with 25 gives 75 * 256 / 100 = 192, which is C0 00 in the third frame.
    EXPECT_EQ(slice(lanPayloadOf(setAlpha_ex({plain}).at(2)), 21, 2), (Bytes{0xC0, 0}));
}

TEST_F(ScreenCtrlFrames, FreezeOfScreensAndInputs) {
    COutputGroup* frozen = group(0);
    frozen->freezeScreen(1);
    const Bytes screen = lanPayloadOf(setFreezeScreen_ex({frozen}, 0).at(0));
    EXPECT_EQ(slice(screen, 14, 6), (Bytes{4, 0, 0x26, 1, 0xFE, 0xFE}));

    // Called for its effect: a second group doubles the input freeze frames below.
    group(1);
    CInputBoardSimulator* hdmi = inputBoard(17, Board_HDMIx4In, {0x20, 0x20, 0x20});
    hdmi->getInputPort(2)->getVideoSource()->setVideoFreeze(1);
    const auto frames = setVideoFreeze_ex({});
    // Three ports for the first group, then the same three for the second, so index 2 is the
    // frozen port for the first group and index 5 the same port for the second.
    ASSERT_EQ(frames.size(), 6u) << "each port once per master group";
    EXPECT_EQ(slice(lanPayloadOf(frames[2]), 17, 3), (Bytes{0xFE, 0xFE, 19}));
    // A port that is not frozen has 16 where the frozen one has 19.
    EXPECT_EQ(lanPayloadOf(frames[1])[19], 16);
    EXPECT_EQ(slice(lanPayloadOf(frames[5]), 4, 2), (Bytes{1, 1}));

    struct Channel {
        uint8_t boardType;
        uint16_t fpgaSlot;
        uint8_t portType, portIdx, channel;
    };
    // The channel depends on more than the port: board type 0x26 gives 2 in FPGA slot 17 and 3 in
    // slot 18 for the same port. The value 254 is the 0xFE that the frames above carry at 17 and
    // 18.
    for (const Channel& c : {Channel{0x18, 16, 34, 1, 1}, Channel{0x18, 16, 32, 1, 3}, Channel{0x18, 16, 37, 0, 2},
                             Channel{0x18, 16, 0x40, 0, 254}, Channel{0x26, 17, 0, 0, 2}, Channel{0x26, 18, 0, 0, 3},
                             Channel{0x14, 16, 0, 0, 254}})
        EXPECT_EQ(getFreezeVideoChannel(c.boardType, c.fpgaSlot, c.portType, c.portIdx), c.channel);
}

TEST_F(ScreenCtrlFrames, HotBackupPairsAndSplice) {
    COutputGroup* g = group(2);
    // The FPGA slot 0x0211 differs from the slot 17 in its high byte, so the frames show which of
    // the two they carry.
    inputBoard(17, Board_HDMIx4In, {0x20, 0x20, 0x20, 0x20}, 0x0211);
    // Two pairs come with the defaults: five in all, as many as the frame carries.
    for (uint8_t got = 0; basic().getInputHotBackupInfo().pairs.size() < 5;) ASSERT_TRUE(basic().addInputHotBackup(got));
    for (uint8_t id = 1; id <= 5; ++id)
        basic().setInputHotBackupInfo(id, {id, 1, videoOf(17, Board_HDMIx4In, 0), videoOf(17, Board_HDMIx4In, 1)});
    basic().setInputHotBackupGlobalEnable(1);
    Bytes p = lanPayloadOf(setInputVideoHotBackup_ex({nullptr, g}).at(0));
    // 21 bytes up to the first pair and five pairs of 18: 21 + 90 = 111. In a pair the enable
    // comes first, the main video at 1 and the backup at 10.
    ASSERT_EQ(p.size(), 111u);
    EXPECT_EQ(slice(p, 4, 2), (Bytes{1, 2}));
    EXPECT_EQ(slice(p, 19, 2), (Bytes{1, 5}));
    EXPECT_EQ(slice(p, 21, 7), (Bytes{1, 0x11, 0x02, 1, 1, 0x20, 0})) << "main: FPGA slot, index, board index";
    EXPECT_EQ(slice(p, 31, 6), (Bytes{0x11, 0x02, 1, 1, 0x20, 1}));
    EXPECT_EQ(p[21 + 18 * 4], 1);

    // The global enable stays set; the device mode alone makes hot backup inactive, which clears
    // both the enable at 19 and those of the pairs.
    basic().setDeviceMode(1);
    p = lanPayloadOf(setInputVideoHotBackup_ex({g}).at(0));
    EXPECT_EQ(p[19], 0);
    EXPECT_EQ(p[21], 0) << "pairs off while hot backup is inactive";
    EXPECT_EQ(slice(p, 22, 2), (Bytes{0x11, 0x02})) << "addresses still sent";

    // No mosaic input.
    p = lanPayloadOf(setInputVideoSplice_ex({g}).at(0));
    // Room for four entries of 8 bytes from offset 26 on: 26 + 32 = 58, with or without a mosaic.
    ASSERT_EQ(p.size(), 58u);
    EXPECT_EQ(slice(p, 19, 7), (Bytes{0, 0, 2, 0, 0, 0, 0}));

    // A 2 x 2 mosaic of 3840 x 2160 made of six videos: four entries fit.
    CInputBoardSimulator* mosaicBoard = inputBoard(18, Board_HDMI2p1, {0x25});
    tagSVideoMosaicInfo mosaic;
    mosaic.width = 3840, mosaic.height = 2160, mosaic.rows = 2, mosaic.cols = 3;
    // Six entries on a board with four ports, so the last two repeat ports 0 and 1.
    for (uint8_t i = 0; i < 6; ++i) mosaic.items.push_back({videoOf(17, Board_HDMIx4In, i % 4), {}, 0, 0, 0, 0});
    mosaicBoard->getInputPort(0)->getVideoSource()->setMosaic(mosaic);
    p = lanPayloadOf(setInputVideoSplice_ex({g}).at(0));
    // The count is held at 4. The size is that of one tile: 3840 / 3 = 1280 = 0x0500 and 2160 / 2
    // = 1080 = 0x0438.
    EXPECT_EQ(slice(p, 20, 6), (Bytes{4, 0, 0x00, 0x05, 0x38, 0x04}));
    EXPECT_EQ(slice(p, 26 + 8 * 3, 8), (Bytes{0x11, 0x02, 1, 0, 0x20, 3, 0, 0}));
    mosaic.cols = 2;
    mosaicBoard->getInputPort(0)->getVideoSource()->setMosaic(mosaic);
    p = lanPayloadOf(setInputVideoSplice_ex({g}).at(0));
    // With two columns a tile is 3840 / 2 = 1920 = 0x0780 wide, and byte 21 goes from 0 to 2. The
    // list still has six videos, so the count stays at 4.
    EXPECT_EQ(slice(p, 20, 6), (Bytes{4, 2, 0x80, 0x07, 0x38, 0x04}));
}

TEST_F(ScreenCtrlFrames, AudioSourceAndVolume) {
    COutputGroup* withLayer = group(0);
    group(1);
    inputBoard(17, Board_HDMIx4In, {0x20, 0x20});
    basic().setAudioSource(255, {});
    basic().setAudioVolume(40, 60);
    auto frames = setAuidoChoice_ex();
    ASSERT_EQ(frames.size(), 2u);
    // Byte 23 is 2 for a group that plays no audio and 1 for one that does.
    for (const auto& f : frames) EXPECT_EQ(lanPayloadOf(f)[23], 2);

    // A fixed source that does not exist: no frame for any group.
    basic().setAudioSource(1, videoOf(19, Board_HDMIx4In, 0));
    // This differs from silence: no frame is built at all, not even one with 2 in byte 23.
    EXPECT_TRUE(setAuidoChoice_ex().empty());
    basic().setAudioSource(1, videoOf(17, Board_HDMIx4In, 1));
    tagSOGLayerInfo layer{};
    layer.layerId = 1;
    withLayer->setOGLayers({layer});
    frames = setAuidoChoice_ex();
    ASSERT_EQ(frames.size(), 2u);
    // From 19 on: slot 17 in two bytes, at 23 the 1 for playing, and at 25 the port index 1.
    EXPECT_EQ(slice(lanPayloadOf(frames[0]), 19, 7), (Bytes{17, 0, 1, 1, 1, 0, 1}));
    EXPECT_EQ(lanPayloadOf(frames[1])[23], 2) << "a group without layers plays no audio";
    // Building the frames also stores the source that was used, so this has to be read after
    // setAuidoChoice_ex.
    EXPECT_EQ(basic().getAudioInfo().appliedSourceType, 1);

    const Bytes v = lanPayloadOf(setAuidoVolume_ex().at(0));
    EXPECT_EQ(slice(v, 4, 2), (Bytes{0, 0}));
    EXPECT_EQ(slice(v, 14, 6), (Bytes{21, 0, 0xC1, 40, 0, 60}));
}

TEST_F(ScreenCtrlFrames, AudioFollowsTheTopmostConnectedLayer) {
    COutputGroup* g = group(0);
    CInputBoardSimulator* board = inputBoard(17, Board_HDMIx4In, {0x20, 0x20, 0x20});
    tagSSignalInfo signal{};
    // Marks the signal as connected. Ports 0 and 2 get it and port 1 does not, which is what rules
    // out the topmost layer below.
    signal.flags = 1;
    board->getInputPort(0)->getVideoSource()->setSignalInfo(signal);
    board->getInputPort(2)->getVideoSource()->setSignalInfo(signal);
    auto videoLayer = [](uint32_t id, uint8_t port, int8_t videoType) {
        tagSOGLayerInfo l{};
        l.layerId = id;
        l.boardSlot = 17;
        l.boardType = static_cast<int8_t>(Board_HDMIx4In);
        l.videoType = videoType;
        l.videoIdx = port;
        l.flags = kLayerSourcePresent;
        return l;
    };
    // Bottom to top: port 0, port 2 of another video type, port 1 without signal.
    g->setOGLayers({videoLayer(1, 0, 0x20), videoLayer(2, 2, 0x22), videoLayer(3, 1, 0x20)});
    basic().setAudioSource(0, {});
    const Bytes p = lanPayloadOf(setAuidoChoice_ex().at(0));
    EXPECT_EQ(slice(p, 19, 7), (Bytes{17, 0, 1, 1, 1, 0, 0}));
    const tagSAudioInfo audio = basic().getAudioInfo();
    // The setting was 0, yet the applied type is 1, because a layer's source was found and used.
    EXPECT_EQ(audio.appliedSourceType, 1);
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_TRUE((audio.appliedSource == tagSVideoId{17, Board_HDMIx4In, 1, 0, 0}));

    g->setOGLayers({videoLayer(3, 1, 0x20)});
    EXPECT_EQ(lanPayloadOf(setAuidoChoice_ex().at(0))[23], 2) << "no connected layer";
}
