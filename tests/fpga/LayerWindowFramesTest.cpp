// Layer-window (0x1A) and filter (0x18) frames as the emulated FPGA records them.
#include "fpga/ScalerFilter.h"
#include "device/CBasicData.h"
#include "fpga/ScalerFrames.h"
#include "tests/fpga/FpgaRecordFixture.h"
#include "tests/support/LogCapture.h"

using namespace fpgarec;

namespace {

class LayerWindowFrames : public FpgaRecordTest {
protected:
    // Group 0 with one layer per rectangle, each fed by a live 1080p input.
    COutputGroup* groupWithLayers(const std::vector<tagSRect>& rects) {
        inputPort(16, 0, true);
        COutputGroup* g = group(0);
        std::vector<tagSOGLayerInfo> layers;
        for (size_t i = 0; i < rects.size(); ++i) {
            const tagSRect& r = rects[i];
            layers.push_back(videoLayer(uint32_t(100 + i), 16, 0x11, 0, r.x, r.y, r.width, r.height));
        }
        g->setOGLayers(layers);
        return g;
    }
    // Inputs 0 and 1 of the board in slot 16, live, made the device's first
    // hot-backup pair (0 the main, 1 its backup) with hot backup on.
    static constexpr tagSVideoId kMainVideo{16, 0x11, 0, 0x11, 0};
    static constexpr tagSVideoId kBackupVideo{16, 0x11, 0, 0x11, 1};
    CInputPortSimulator* pairFirstTwoInputs() {
        CInputPortSimulator* mainPort = inputPort(16, 0, true);
        inputPort(16, 1, true);
        CBasicData& basic = helper->getProcessorParam();
        const auto list = basic.getInputHotBackupInfo();
        EXPECT_FALSE(list.pairs.empty());
        if (list.pairs.empty()) return mainPort;
        const uint8_t id = list.pairs.front().id;
        basic.setInputHotBackupInfo(id, {id, 1, kMainVideo, kBackupVideo});
        basic.setInputHotBackupGlobalEnable(1);
        return mainPort;
    }
};

Bytes emptyLayerFrame(uint16_t layerIdx) {
    Bytes b(96, 0);
    b[0] = 1;
    b[1] = 0xF0;
    b[4] = 1;
    b[6] = 0xF0;
    b[14] = 0x50;
    b[16] = 0x1A;
    b[20] = uint8_t(layerIdx);
    b[23] = 1;
    return b;
}

}  // namespace

TEST_F(LayerWindowFrames, GroupWithoutLayersGetsSevenInvalidLayers) {
    COutputGroup* g = group(0);
    const auto frames = sendAndRecord(setScalerParam_ex({g}, false));
    ASSERT_EQ(frames.size(), 7u) << "no pieces without layers";
    for (uint16_t i = 0; i < 7; ++i) EXPECT_EQ(frames[i], emptyLayerFrame(i)) << "layer " << i;
    EXPECT_EQ(g->getLastScalerLayerCount(), 0);
}

TEST_F(LayerWindowFrames, WholeLayersThenPieces) {
    COutputGroup* g = groupWithLayers({{0, 0, 1920, 1080}, {0, 0, 960, 1080}});
    const auto frames = sendAndRecord(setScalerParam_ex({g}, false));
    // Stage 1: 7 whole layers; stage 2: layer 0 keeps its right half
    // (two halves), layer 1 (on top) is whole (two halves).
    ASSERT_EQ(frames.size(), 7u + 2 + 2);
    EXPECT_EQ(frames[0][22], 1) << "layer 0 valid";
    EXPECT_EQ(u16(frames[0], 32), 16) << "input board's FPGA slot";
    EXPECT_EQ(frames[0][37], 0) << "video index";
    EXPECT_EQ(u16(frames[0], 46), 1920) << "input window width";
    EXPECT_EQ(u16(frames[0], 54), 1920) << "output window width";
    EXPECT_EQ(frames[2][22], 0) << "no third layer";
    for (size_t k = 7; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k][18], k - 7) << "running piece count";
        EXPECT_EQ(frames[k][22], 5) << "valid piece";
    }
    EXPECT_EQ(u16(frames[7], 20), 0);
    // Layer 0's visible part (960, 0, 960, 1080) is taller than wide: its
    // halves lie above each other.
    EXPECT_EQ(u16(frames[7], 52), 960);
    EXPECT_EQ(u16(frames[7], 54), 960);
    EXPECT_EQ(u16(frames[7], 58), 540);
    EXPECT_EQ(u16(frames[8], 56), 540) << "second half starts at 540";
    EXPECT_EQ(u16(frames[9], 20), 1);
    EXPECT_EQ(g->getLastScalerLayerCount(), 2);
}

TEST_F(LayerWindowFrames, DeviceModeOneSendsTwoFramesPerLayer) {
    helper->getProcessorParam().setDeviceMode(1);
    COutputGroup* g = groupWithLayers({{0, 0, 1920, 1080}, {100, 100, 640, 360}, {0, 0, 10, 10}});
    const auto frames = sendAndRecord(setScalerParam_ex({g}, false));
    ASSERT_EQ(frames.size(), 7u + 2 * 3);
    for (size_t k = 7; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k][18], k - 7);
        EXPECT_EQ(frames[k][22], 5);
        EXPECT_EQ(u16(frames[k], 32), 16) << "both frames keep the address";
        const bool second = (k - 7) % 2 == 1;
        EXPECT_EQ(std::all_of(frames[k].begin() + 40, frames[k].end(), [](uint8_t b) { return b == 0; }), second)
            << "the second frame of a layer has no window";
    }
    EXPECT_EQ(frames[9][40] & 1, 1) << "a layer of 640 x 360 from 1920 x 1080 scales";
    EXPECT_TRUE(setHotBackupScalerParam_ex({g}, false).size() == 7) << "standby windows: whole layers only";
}

TEST_F(LayerWindowFrames, LayersAboveSixCoverButGetNoFrames) {
    // Twenty full-screen layers: the FPGA hears of layers 0-6 only, and those
    // lie under the layers above, so they have no visible piece.
    std::vector<tagSRect> rects(20, tagSRect{0, 0, 1920, 1080});
    COutputGroup* g = groupWithLayers(rects);
    const auto frames = sendAndRecord(setScalerParam_ex({g}, false));
    ASSERT_EQ(frames.size(), 7u);
    for (const Bytes& f : frames) EXPECT_LE(u16(f, 20), 6);
}

TEST_F(LayerWindowFrames, FilterTables) {
    struct Case {
        const char* name;
        tagSRect layer;
        size_t frames;
        std::vector<size_t> payloads;
        std::vector<uint16_t> taps;
    } cases[] = {
        {"same size", {0, 0, 1920, 1080}, 2, {565, 565}, {4, 4}},
        {"1920 -> 480 across", {0, 0, 480, 1080}, 3, {1077, 1077, 565}, {16, 16, 4}},
        {"half height", {0, 0, 1920, 540}, 2, {565, 1077}, {4, 8}},
        {"no height: the horizontal table only", {0, 0, 1920, 0}, 1, {565}, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fpga().reset();
        COutputGroup* g = groupWithLayers({c.layer});
        const auto frames = sendAndRecord(setDynamicScalerParam_ex({g}, false));
        ASSERT_EQ(frames.size(), c.frames);
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].size(), c.payloads[k]);
            EXPECT_EQ(frames[k][16], 0x18);
            EXPECT_EQ(u16(frames[k], 14), c.payloads[k] - 16);
            EXPECT_EQ(frames[k][22], 1);
            EXPECT_EQ(Bytes(frames[k].begin() + 37, frames[k].begin() + 44),
                      (Bytes{0x40, 0, uint8_t(c.taps[k]), 0, 1, 1, 0x0C}));
        }
        helper->deleteAllOutputGroups();
    }
    // The two frames of the 16-tap table: count 2, index 0 then 1.
    fpga().reset();
    COutputGroup* g = groupWithLayers({{0, 0, 480, 1080}});
    const auto frames = sendAndRecord(setDynamicScalerParam_ex({g}, false));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0][23], 0);
    EXPECT_EQ(frames[0][24], 2);
    EXPECT_EQ(frames[0][25], 0);
    EXPECT_EQ(frames[1][24], 2);
    EXPECT_EQ(frames[1][25], 1);
    EXPECT_EQ(frames[2][23], 1) << "vertical";
    // Equal sizes, phase 0: 0, 4096, 0, 0.
    helper->deleteAllOutputGroups();
    fpga().reset();
    const auto same = sendAndRecord(setDynamicScalerParam_ex({groupWithLayers({{0, 0, 1920, 1080}})}, false));
    ASSERT_FALSE(same.empty());
    EXPECT_EQ(Bytes(same[0].begin() + 53, same[0].begin() + 61), (Bytes{0, 0, 0, 0x10, 0, 0, 0, 0}));
}

TEST_F(LayerWindowFrames, StandbyFiltersNeedHotBackup) {
    COutputGroup* g = groupWithLayers({{0, 0, 1920, 1080}});
    zelvotest::LogCapture log;
    EXPECT_TRUE(setHotBackupDynamicScalerParam_ex({g}, false).empty());
    EXPECT_TRUE(log.contains("setHotBackupDynamicScalerParam_ex param invalid empty="));
}

// The builders look the backup state up under the key the cache and the
// FPGA's layer records use: the rank among the shown video layers, whatever
// sits below them.
TEST_F(LayerWindowFrames, LayerKeysFindTheCacheEntryOfTheirOwnVideo) {
    inputPort(16, 0, true);
    inputPort(16, 1, true);
    tagSOGLayerInfo background{};
    background.layerId = 50;
    background.sourceType = kSourceBackground;
    background.flags = kLayerSourcePresent;
    background.width = 1920;
    background.height = 1080;
    const tagSOGLayerInfo first = videoLayer(1, 16, 0x11, 0, 0, 0, 960, 540);
    const tagSOGLayerInfo second = videoLayer(2, 16, 0x11, 1, 960, 0, 960, 540);
    struct Case {
        const char* name;
        uint8_t groupIdx;
        std::vector<tagSOGLayerInfo> layers;
    } cases[] = {
        {"videos alone, the bottom one on layer 0", 0, {first, second}},
        {"videos over the background", 0, {background, first, second}},
        {"a later group", 1, {first, second}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COutputGroup* og = group(c.groupIdx);
        ASSERT_NE(og, nullptr);
        og->setOGLayers(c.layers);
        helper->updateLayerSourceCache();
        const SScalerGroup g = readScalerGroup(*og);
        size_t videos = 0;
        for (size_t i = 0; i < g.layers.size(); ++i) {
            const int16_t key = scalerLayerKey(g, i);
            if (g.layers[i].sourceType != kSourceVideo) {
                EXPECT_EQ(key, -1) << "layer " << i;
                continue;
            }
            ++videos;
            uint8_t state = 255;
            EXPECT_TRUE(helper->getLayerBackupState(key, CDeviceSimulatorHelper::layerVideo(g.layers[i]), state))
                << "layer " << i << " key " << key;
            EXPECT_EQ(state, 0);
        }
        EXPECT_EQ(videos, 2u);
    }
}

TEST_F(LayerWindowFrames, HotBackupPartners) {
    pairFirstTwoInputs();
    ASSERT_FALSE(HasFailure());
    const tagSVideoId mainVideo = kMainVideo, backupVideo = kBackupVideo;
    CBasicData& basic = helper->getProcessorParam();
    const int16_t key = CDeviceSimulatorHelper::layerSourceKey(0, 0);

    struct Case {
        uint8_t state, wanted;
        tagSVideoId answer;
    } cases[] = {
        {1, 1, backupVideo},  // the backup is on air: it feeds the layer
        {0, 0, backupVideo},  // the main is on air: the backup stands by
        {0, 1, mainVideo},
        {1, 0, mainVideo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.wanted));
        helper->updateLayerBackupState(key, {mainVideo, c.state});
        tagSVideoId video = mainVideo;
        EXPECT_TRUE(GetHotBackupActualLayerVideoInfo(key, video, c.wanted));
        EXPECT_EQ(video, c.answer);
    }

    // The standby windows address the partner of each layer's video. Once
    // the FPGA switched the layer to the partner, a push that does not ask
    // for the hot-backup form names the inputs as that form does: the main
    // on air, the backup standing by.
    COutputGroup* g = group(0);
    g->setOGLayers({videoLayer(1, 16, 0x11, 0, 0, 0, 1920, 1080)});
    for (const uint8_t state : {0, 1}) {
        SCOPED_TRACE("backup state " + std::to_string(state));
        helper->updateLayerBackupState(key, {mainVideo, state});
        settle();
        fpga().reset();
        std::vector<FrameWrapperPtr> built = setHotBackupScalerParam_ex({g}, false);
        const size_t standby = built.size();
        for (const FrameWrapperPtr& f : setScalerParam_ex({g}, false)) built.push_back(f);
        const auto frames = sendAndRecord(built);
        ASSERT_EQ(standby, 7u + 2);
        ASSERT_EQ(frames.size(), built.size());
        EXPECT_EQ(frames[0][22], 3) << "valid standby frame";
        EXPECT_EQ(frames[0][37], state == 1 ? 0 : 1) << "the standby input";
        EXPECT_EQ(frames[7][22], 7) << "valid standby piece";
        EXPECT_EQ(frames[standby][22], 1) << "valid layer frame";
        EXPECT_EQ(frames[standby][37], state == 1 ? 1 : 0) << "the input on air";
    }

    basic.setInputHotBackupGlobalEnable(0);
    zelvotest::LogCapture log;
    tagSVideoId video = mainVideo;
    EXPECT_FALSE(GetHotBackupActualLayerVideoInfo(key, video, 0));
    EXPECT_TRUE(log.contains("hot backup DISABLE but trigger GetHotBackupActualLayerVideoInfo"));
}

// A seventh video layer lies above the ranks the layer sources and the
// FPGA's records keep: no backup state names it, so both forms of a push
// give it its own input on air and its partner standing by, even where a
// layer below shows that partner.
TEST_F(LayerWindowFrames, ASeventhVideoLayerTakesItsOwnInputInEitherForm) {
    pairFirstTwoInputs();
    ASSERT_FALSE(HasFailure());
    COutputGroup* g = group(0);
    std::vector<tagSOGLayerInfo> layers{videoLayer(1, 16, 0x11, 1, 0, 0, 240, 135)};
    for (uint32_t k = 1; k < 7; ++k) layers.push_back(videoLayer(1 + k, 16, 0x11, 0, int32_t(240 * k), 0, 240, 135));
    g->setOGLayers(layers);
    helper->updateLayerSourceCache();  // as the layer command does
    for (const bool hotBackupForm : {false, true}) {
        SCOPED_TRACE(hotBackupForm ? "the hot-backup form" : "the plain form");
        settle();
        fpga().reset();
        std::vector<FrameWrapperPtr> built = setScalerParam_ex({g}, hotBackupForm);
        const size_t onAir = built.size();
        for (const FrameWrapperPtr& f : setHotBackupScalerParam_ex({g}, hotBackupForm)) built.push_back(f);
        const auto frames = sendAndRecord(built);
        ASSERT_EQ(frames.size(), built.size());
        ASSERT_GE(onAir, 7u);
        EXPECT_EQ(frames[6][22], 1);
        EXPECT_EQ(frames[6][37], 0) << "on air: the layer's own input";
        EXPECT_EQ(frames[onAir + 6][22], 3);
        EXPECT_EQ(frames[onAir + 6][37], 1) << "standby: its partner";
        EXPECT_EQ(frames[0][37], 1) << "the bottom layer on air";
    }
}

// A layer whose input goes over its capacity is shown no more, so the video
// layers above it move down a rank. The capacity check the input-signal step
// runs pushes the hot-backup form of the windows: its lookups go by rank, and
// a rank still naming the hidden layer's input gave a layer of the pair its
// partner as the input on air and itself as the standby.
TEST_F(LayerWindowFrames, ALayerOverItsCapacityMovesTheRanksTheHotBackupLookupsUse) {
    CInputPortSimulator* mainPort = pairFirstTwoInputs();
    ASSERT_FALSE(HasFailure());

    COutputGroup* g = group(0);
    g->setOGLayers({videoLayer(1, 16, 0x11, 0, 0, 0, 1920, 1080), videoLayer(2, 16, 0x11, 1, 0, 0, 960, 540)});
    helper->updateLayerSourceCache();  // as the layer command does

    tagSSignalInfo signal = mainPort->getVideoSource()->getSignalInfo();
    signal.width = 3840;
    signal.height = 2160;
    signal.frameRate = 6000.0f;
    mainPort->getVideoSource()->setSignalInfo(signal);
    helper->judgeResourceCapacity(false, false);
    ASSERT_EQ(helper->getOutputGroupLayerInputs(0, false).size(), 1u) << "the first layer is over its capacity";

    std::vector<FrameWrapperPtr> built = setScalerParam_ex({g}, true);
    const size_t onAir = built.size();
    for (const FrameWrapperPtr& f : setHotBackupScalerParam_ex({g}, true)) built.push_back(f);
    const auto frames = sendAndRecord(built);
    ASSERT_EQ(frames.size(), built.size());
    struct Form {
        const char* name;
        size_t from, to;
        uint8_t flags, videoIdx;
    } forms[] = {
        {"on air: the layer's own input", 0, onAir, 1, 1},
        {"standby: its partner", onAir, frames.size(), 3, 0},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        ASSERT_GE(f.to - f.from, 7u + 1);
        EXPECT_EQ(frames[f.from][22], f.flags);
        EXPECT_EQ(frames[f.from][37], f.videoIdx) << "whole layer";
        for (size_t k = f.from + 7; k < f.to; ++k) EXPECT_EQ(frames[k][37], f.videoIdx) << "piece " << k - f.from - 7;
    }
}
