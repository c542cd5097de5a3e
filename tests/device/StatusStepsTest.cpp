// Status steps after a complete board report: HDR information of shown
// inputs, auto brightness, fan speed from the temperature, and the low-delay
// bits of the layers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CVideoSource.h"
#include "tests/device/DeviceFixture.h"

namespace {

class StepServices : public devtest::RecordingServices {
public:
    std::vector<std::set<int>> pushes;
    std::vector<uint16_t> autoBrights;
    int fanWrites = 0;
    std::vector<uint8_t> layerUploads;
    int64_t nowNs = 1'000'000'000;

    void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>&, int) override {
        pushes.push_back(types);
    }
    void sendAutoBright(uint16_t value) override { autoBrights.push_back(value); }
    void setFanPwm() override { ++fanWrites; }
    void uploadOutputGroupBlocks(uint8_t group, const std::vector<uint16_t>& codes) override {
        if (codes == std::vector<uint16_t>{0x36}) layerUploads.push_back(group);
    }
    int64_t steadyNanos() override { return nowNs; }
};

tagSOGLayerInfo videoLayer(uint32_t id, uint8_t videoIdx) {
    tagSOGLayerInfo l{};
    l.layerId = id;
    l.sourceType = 0;
    l.boardSlot = 16;
    l.boardType = 0x18;
    l.videoIdx = videoIdx;
    l.flags = 0x08;
    return l;
}

class StatusStepsTest : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        m_previous = setModelServices(&steps);
        applyStandardSlots();
        board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0));
        shown = board->addInputPort(0x22, 1, 1);
        hidden = board->addInputPort(0x22, 2, 2);
        group = helper->addOutputGroup(0, 1, 0);
        group->setOGLayers({videoLayer(1, 1), videoLayer(2, 1), videoLayer(3, 1)});
    }
    void TearDown() override {
        setModelServices(m_previous);
        ChassisTest::TearDown();
    }
    static void setHdrByte(CInputPortSimulator* port, size_t at, uint8_t v) {
        uint8_t block[CVideoSource::kHdrSize];
        std::memcpy(block, port->getVideoSource()->getHdrColorInfo(), sizeof block);
        block[at] = v;
        port->getVideoSource()->setHdrColorInfo(block);
    }
    void reportMainBoard(uint16_t autoBright) {
        tagSBoardAnswer a = devtest::mainBoardAnswer(4, 16, 20, 4, 24, 27);
        a.set8(47, autoBright & 0xFF);
        a.set8(48, autoBright >> 8);
        tagSBoardChangeRecord record;
        sim->updateSubBoardSimulator(a, record);
    }

    StepServices steps;
    CInputBoardSimulator* board = nullptr;
    CInputPortSimulator* shown = nullptr;
    CInputPortSimulator* hidden = nullptr;
    COutputGroup* group = nullptr;

private:
    IModelServices* m_previous = nullptr;
};

}  // namespace

TEST_F(StatusStepsTest, HdrChangesOfShownInputsPushTheHdrParameters) {
    helper->dealHdrStatusChange();
    EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x1C}})) << "first sight of a shown input";

    steps.pushes.clear();
    setHdrByte(shown, 31, 7);
    setHdrByte(shown, 32, 9);
    helper->dealHdrStatusChange();
    EXPECT_TRUE(steps.pushes.empty()) << "bytes 31 and 32 do not count";

    setHdrByte(hidden, 0, 1);
    helper->dealHdrStatusChange();
    EXPECT_TRUE(steps.pushes.empty()) << "an input no group shows";

    setHdrByte(shown, 5, 3);
    helper->dealHdrStatusChange();
    helper->dealHdrStatusChange();
    EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x1C}})) << "once per change";
}

TEST_F(StatusStepsTest, AutoBrightnessIsSentOnChangeAndEveryTenSecondsWhileOn) {
    struct Step {
        uint16_t value;
        int64_t atMs;
        bool sent;
    };
    const Step script[] = {
        {0x3201, 0, true},       // switched on
        {0x3201, 100, false},    // unchanged
        {0x3201, 9900, false},
        {0x3201, 10100, true},   // more than 10 s since the last send
        {0x4001, 10200, true},   // level changed
        {0x4000, 10300, true},   // switched off
        {0x5000, 10400, false},  // off: only the switch byte counts
        {0x5000, 30000, false},
    };
    for (const Step& s : script) {
        steps.nowNs = 1'000'000'000 + s.atMs * 1'000'000;
        reportMainBoard(s.value);
        const size_t before = steps.autoBrights.size();
        helper->dealDeviceAutoBrightChange();
        EXPECT_EQ(steps.autoBrights.size() - before, s.sent ? 1u : 0u) << std::hex << s.value << " at " << std::dec
                                                                         << s.atMs;
        if (s.sent) EXPECT_EQ(steps.autoBrights.back(), s.value);
    }
}

TEST_F(StatusStepsTest, FanSpeedFollowsTheFpgaTemperature) {
    struct Case {
        uint16_t state;
        uint16_t value;
        uint8_t fan;
    };
    // Neighbouring readings are not next to each other: the board keeps a
    // reading that moved by 3 degrees or less.
    const Case cases[] = {{1, 2499, 20}, {1, 8999, 85}, {1, 2500, 25}, {1, 9000, 100}, {1, 4730, 45}, {3, 9000, 20}};
    CMainBoardSimulator* main = sim->getMainBoard(true);
    ASSERT_NE(main, nullptr);
    for (const Case& c : cases) {
        tagSBoardSensorInfo sensor{};
        sensor.kind = 1;
        sensor.index = 0;
        sensor.state = c.state;
        sensor.value = c.value;
        main->updateSensorInfo(sensor);
        helper->dealDeviceTemperatureChange();
        EXPECT_EQ(helper->getProcessorParam().getFanSpeed(), c.fan) << c.value << " state " << c.state;
    }
    const int writes = steps.fanWrites;
    helper->dealDeviceTemperatureChange();
    EXPECT_EQ(steps.fanWrites, writes) << "the same speed writes nothing";
}

TEST_F(StatusStepsTest, LowDelayMarksTheLayersAndItsReferenceLayer) {
    auto stateBits = [&] {
        std::vector<int> out;
        for (const auto& l : group->getLayersBySourceType(0, true)) out.push_back(l.stateBits & 0x06);
        return out;
    };
    helper->dealLayerLowVsyncDelayStatus(1);
    EXPECT_EQ(stateBits(), (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(steps.layerUploads.empty());

    group->setLowDelayEnable(1);
    group->setLowDelayStatus(0, 0, 1);  // a, b, c
    helper->dealLayerLowVsyncDelayStatus(1);
    EXPECT_EQ(stateBits(), (std::vector<int>{2, 6, 2}));
    EXPECT_EQ(steps.layerUploads, (std::vector<uint8_t>{0}));

    helper->dealLayerLowVsyncDelayStatus(1);
    EXPECT_EQ(steps.layerUploads.size(), 1u) << "nothing changed, nothing uploaded";

    group->setLowDelayStatus(0, 1, 1);
    helper->dealLayerLowVsyncDelayStatus(0);
    EXPECT_EQ(stateBits(), (std::vector<int>{2, 2, 2})) << "b not 0: no reference layer";
    EXPECT_EQ(steps.layerUploads.size(), 1u) << "upload off";
}

TEST_F(StatusStepsTest, InputsWithoutAClipShowTheirWholePicture) {
    CVideoSource* source = shown->getVideoSource();
    tagSSignalInfo signal = source->getSignalInfo();
    signal.flags |= 1;
    signal.width = 1920;
    signal.height = 1080;
    signal.frameRate = 6000;
    source->setSignalInfo(signal);
    tagSVideoClipInfo part{};
    part.x = 100;
    part.width = 640;
    part.height = 480;
    source->setVibVideoClipAutoInfo(part);
    ASSERT_EQ(source->getAppliedVideoClip().clipSwitch, 0);

    helper->dealInputVideoAutoClip();
    const tagSVideoClipInfo applied = source->getAppliedVideoClip();
    EXPECT_EQ(applied.x, 0);
    EXPECT_EQ(applied.width, 1920);
    EXPECT_EQ(applied.height, 1080);
    EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x0E, 0x32}}));

    steps.pushes.clear();
    helper->dealInputVideoAutoClip();
    EXPECT_TRUE(steps.pushes.empty()) << "the whole picture already";

    // A lost signal pushes only when the EDID asked for its clip to be reset.
    signal.flags &= ~1;
    source->setSignalInfo(signal);
    source->setVibVideoClipAutoInfo(part);
    helper->dealInputVideoAutoClip();
    EXPECT_TRUE(steps.pushes.empty());
    source->setEdidClipReset(1);
    helper->dealInputVideoAutoClip();
    helper->dealInputVideoAutoClip();
    EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x0E, 0x32}}));
    EXPECT_FALSE(source->isEdidClipReset());
}
