// Status steps after a complete board report: HDR information of shown
// inputs, auto brightness, fan speed from the temperature, and the low-delay
// bits of the layers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CVideoSource.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/ModelCallRecorder.h"

namespace {

using zelvotest::Calls;

// Besides the recorded calls: the pushed types, auto-brightness values, fan
// writes and layer-record uploads, and a clock the test moves.
class StepServices : public zelvotest::ModelCallRecorder<devtest::RecordingServices> {
public:
    // One set per push, so the order in which a step names its types does not matter, while the
    // number of pushes does.
    std::vector<std::set<int>> pushes;
    std::vector<uint16_t> autoBrights;
    int fanWrites = 0;
    std::vector<uint8_t> layerUploads;
    std::vector<uint8_t> saves;  // screens whose save was asked
    int64_t nowNs = 1'000'000'000;

    void pushFpgaParams(const std::set<int>& types, const std::vector<uint8_t>& groups, int mode) override {
        pushes.push_back(types);
        // Passed on so that the push also appears in the recorded call list; a test can check
        // either the bare types or the full text with its groups.
        ModelCallRecorder::pushFpgaParams(types, groups, mode);
    }
    // Kept in its own list and not passed on to the recorder, as are the fan writes and the save
    // requests below.
    void sendAutoBright(uint16_t value) override { autoBrights.push_back(value); }
    void setFanPwm() override { ++fanWrites; }
    void uploadOutputGroupBlocks(uint8_t group, const std::vector<uint16_t>& codes) override {
        // Counts just those uploads that consist of the layer record alone; a mixed upload is seen
        // only through the recorder.
        if (codes == std::vector<uint16_t>{0x36}) layerUploads.push_back(group);
        ModelCallRecorder::uploadOutputGroupBlocks(group, codes);
    }
    // Time stands still unless a test changes nowNs, so intervals are exact and no test has to
    // wait.
    int64_t steadyNanos() override { return nowNs; }
    void requestSaveOutputGroup(uint8_t group) override { saves.push_back(group); }
};

tagSOGLayerInfo shownLayer(uint32_t id, uint8_t videoIdx) {
    tagSOGLayerInfo l{};
    l.layerId = id;
    l.sourceType = 0;
    l.boardSlot = 16;
    l.boardType = 0x18;
    l.videoType = 0x22;
    l.videoIdx = videoIdx;
    l.flags = 0x08;
    return l;
}

// Runs the status steps on a small model: one input board at slot 16 with two ports, and group 0
// whose three layers all show the first port. The second port is on no layer, so it serves as the
// unseen input and as the hot-backup partner. Some tests call TearDown() and SetUp() themselves to
// get a fresh model for each case; the service recorder is a member and lives through that.
class StatusStepsTest : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        // Installed after the base set-up, and the former services are remembered, because steps
        // dies with the fixture and must not stay installed.
        m_previous = setModelServices(&steps);
        applyStandardSlots();
        board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0));
        shown = board->addInputPort(0x22, 1, 1);
        hidden = board->addInputPort(0x22, 2, 2);
        group = helper->addOutputGroup(0, 1, 0);
        group->setOGLayers({shownLayer(1, 1), shownLayer(2, 1), shownLayer(3, 1)});
    }
    void TearDown() override {
        // Undone before the base tear-down, which therefore runs with the services it installed
        // itself.
        setModelServices(m_previous);
        ChassisTest::TearDown();
    }
    static void setHdrByte(CInputPortSimulator* port, size_t at, uint8_t v) {
        uint8_t block[CVideoSource::kHdrSize];
        // The setter takes a whole block, so the current one is copied and a single byte replaced;
        // the other bytes cannot cause a change of their own.
        std::memcpy(block, port->getVideoSource()->getHdrColorInfo(), sizeof block);
        block[at] = v;
        port->getVideoSource()->setHdrColorInfo(block);
    }
    static void setSignal(CInputPortSimulator* port, bool present, uint16_t width = 1920, uint16_t height = 1080,
                          float centiHz = 6000) {
        // Starts from the current signal to keep the fields not named here. Bit 0 of the flags
        // says whether a signal is present, and the rate is in hundredths of a hertz, so 6000 is
        // 60 Hz.
        tagSSignalInfo signal = port->getVideoSource()->getSignalInfo();
        signal.flags = static_cast<uint8_t>((signal.flags & ~1) | (present ? 1 : 0));
        signal.width = width;
        signal.height = height;
        signal.frameRate = centiHz;
        port->getVideoSource()->setSignalInfo(signal);
    }
    static tagSVideoId videoOf(const CInputPortSimulator* port) {
        return {16, 0x18, 0, port->getPortType(), port->getPortIdx()};
    }
    // The one hot-backup pair: the two inputs (main `shown`, backup `hidden`).
    void pairInputs(bool enabled) {
        CBasicData& basic = helper->getProcessorParam();
        for (const auto& p : basic.getInputHotBackupInfo().pairs) basic.deleteInputHotBackup(p.id);
        uint8_t id = 0;
        // A pair is made in two steps: the model hands out an id first, then the filled record is
        // stored under that id.
        ASSERT_TRUE(basic.addInputHotBackup(id));
        tagSInputHotBackupInfo pair{};
        pair.id = id;
        pair.enable = enabled ? 1 : 0;
        pair.mainVideo = videoOf(shown);
        pair.backupVideo = videoOf(hidden);
        basic.setInputHotBackupInfo(id, pair);
    }
    // The main board's twelve FPGA layer records, the first as given.
    void fpgaReports(const tagSFpgaLayerRecord& first) {
        // The old records are dropped first, since records are appended and their order tells
        // which layer they belong to. One given and eleven zeroed records make twelve.
        helper->clearFpgaLayerRecords();
        helper->addFpgaLayerRecord(first);
        for (int i = 1; i < 12; ++i) helper->addFpgaLayerRecord({});
    }
    // Gives the input number of each video layer in order: {2, 1, 1} says that the first layer
    // moved to the second input and the others stayed.
    std::vector<int> layerInputs() const {
        std::vector<int> out;
        for (const auto& l : group->getLayersBySourceType(0, true)) out.push_back(l.videoIdx);
        return out;
    }
    void reportMainBoard(uint16_t autoBright) {
        tagSBoardAnswer a = devtest::mainBoardAnswer(4, 16, 20, 4, 24, 27);
        // The value travels as two bytes, low byte first: 0x3201 puts the switch 0x01 at 47 and
        // the level 0x32 at 48.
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

    // The change is real, but this port is on no layer, so it must not cause a push.
    setHdrByte(hidden, 0, 1);
    helper->dealHdrStatusChange();
    EXPECT_TRUE(steps.pushes.empty()) << "an input no group shows";

    setHdrByte(shown, 5, 3);
    helper->dealHdrStatusChange();
    // The second call sees the same block as the first, so the two calls together give one push.
    helper->dealHdrStatusChange();
    EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x1C}})) << "once per change";
}

TEST_F(StatusStepsTest, AutoBrightnessIsSentOnChangeAndEveryTenSecondsWhileOn) {
    struct Step {
        uint16_t value;
        int64_t atMs;
        bool sent;
    };
    // The steps depend on each other: each is judged against the value and time of the last send.
    // The send at 10100 ms restarts the ten seconds, and at 30000 ms, almost 20 s after the last
    // one, nothing goes out because the switch is off.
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
        // The list grows over the whole script, so the difference in size shows what this one step
        // sent.
        const size_t before = steps.autoBrights.size();
        helper->dealDeviceAutoBrightChange();
        EXPECT_EQ(steps.autoBrights.size() - before, s.sent ? 1u : 0u) << std::hex << s.value << " at " << std::dec
                                                                         << s.atMs;
        if (s.sent) {
            EXPECT_EQ(steps.autoBrights.back(), s.value);
        }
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
    // The model already holds the speed of the last case, so another run with the same reading
    // must leave the counter alone.
    const int writes = steps.fanWrites;
    helper->dealDeviceTemperatureChange();
    EXPECT_EQ(steps.fanWrites, writes) << "the same speed writes nothing";
}

TEST_F(StatusStepsTest, LowDelayMarksTheLayersAndItsReferenceLayer) {
    auto stateBits = [&] {
        std::vector<int> out;
        // Masks out two bits: 2 marks a layer under low delay and 4 marks the reference layer, so
        // 6 is a layer that is both.
        for (const auto& l : group->getLayersBySourceType(0, true)) out.push_back(l.stateBits & 0x06);
        return out;
    };
    helper->dealLayerLowVsyncDelayStatus(1);
    EXPECT_EQ(stateBits(), (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(steps.layerUploads.empty());

    group->setLowDelayEnable(1);
    // With b at 0 and c at 1, the layer at position 1 becomes the reference, which gives {2, 6,
    // 2}.
    group->setLowDelayStatus(0, 0, 1);  // a, b, c
    helper->dealLayerLowVsyncDelayStatus(1);
    EXPECT_EQ(stateBits(), (std::vector<int>{2, 6, 2}));
    EXPECT_EQ(steps.layerUploads, (std::vector<uint8_t>{0}));

    helper->dealLayerLowVsyncDelayStatus(1);
    EXPECT_EQ(steps.layerUploads.size(), 1u) << "nothing changed, nothing uploaded";

    group->setLowDelayStatus(0, 1, 1);
    // The argument turns the upload on or off. With 0 the layer bits still change in the model,
    // but no layer record goes out.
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
    // Leaves an automatic clip that covers just part of the picture. The clip switch is off, so
    // this is what is applied until the step widens it to the full 1920 x 1080.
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
    EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x0E, 0x32, 0x40}}));

    steps.pushes.clear();
    helper->dealInputVideoAutoClip();
    EXPECT_TRUE(steps.pushes.empty()) << "the whole picture already";

    // A lost signal takes the windows' borders away once; after that only
    // an EDID that asks for its clip to be reset pushes.
    signal.flags &= ~1;
    source->setSignalInfo(signal);
    // Puts the partial clip back, so the lost signal again finds a clip that differs from what it
    // should be.
    source->setVibVideoClipAutoInfo(part);
    helper->dealInputVideoAutoClip();
    EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x0E, 0x32, 0x40}}));
    steps.pushes.clear();
    helper->dealInputVideoAutoClip();
    EXPECT_TRUE(steps.pushes.empty());
    source->setEdidClipReset(1);
    // The first run uses up the reset request and pushes; the second finds it cleared and pushes
    // nothing.
    helper->dealInputVideoAutoClip();
    helper->dealInputVideoAutoClip();
    EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x0E, 0x32, 0x40}}));
    EXPECT_FALSE(source->isEdidClipReset());
}

// The FPGA shows seven video layers, the layer sources cache six ranks: a
// pair whose input feeds only the seventh has no backup state cached, and its
// windows carry the input's clip all the same.
TEST_F(StatusStepsTest, AnInputOfAPairWithoutACachedBackupStateSendsItsNewClip) {
    board->addInputPort(0x22, 3, 3);
    std::vector<tagSOGLayerInfo> layers;
    // Six layers on a third input fill all the cached ranks, which pushes the layer showing the
    // paired input to the seventh.
    for (uint32_t id = 1; id <= 6; ++id) layers.push_back(shownLayer(id, 3));
    layers.push_back(shownLayer(7, 1));
    group->setOGLayers(layers);
    pairInputs(true);
    helper->getProcessorParam().setInputHotBackupGlobalEnable(1);
    // Must follow the layers and the pair, because the cache is built from the model as it stands
    // at this call.
    helper->updateLayerSourceCache();  // as the layer command does
    ASSERT_TRUE(helper->hasLayerSourceCache());

    struct Case {
        const char* name;
        CInputPortSimulator* port;
    } cases[] = {{"the layer's own input", shown}, {"its standby", hidden}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the size from that of the port's earlier state to 1280 x 720 at 50 Hz, first on
        // the input the layer shows and then on its partner, which no layer shows itself.
        setSignal(c.port, true, 1280, 720, 5000);
        steps.pushes.clear();
        helper->dealInputVideoAutoClip();
        EXPECT_EQ(steps.pushes, (std::vector<std::set<int>>{{0x0E, 0x32, 0x40}})) << "the signal's new size";
    }
}

// The automatic clip fits the signal; a start without a signal applies the
// single clip its document keeps (here over the port type's own EDID), so a
// lost signal takes the input back to it.
TEST_F(StatusStepsTest, AnInputWhoseSignalIsLostGoesBackToItsSingleClip) {
    CVideoSource* source = shown->getVideoSource();
    const auto signalOf = [&](bool on, uint16_t width, uint16_t height) {
        setSignal(shown, on, width, height);
        helper->dealInputVideoAutoClip();
    };
    ASSERT_EQ(source->getAppliedVideoClip().clipSwitch, 0);
    // 1 x 1 is too small to refit the single clip: only the automatic clip follows.
    signalOf(true, 1, 1);
    ASSERT_EQ(int(source->getAppliedVideoClip().width), 1);
    // The size stays at 1 x 1, so the loss of the signal is the one thing that changes.
    signalOf(false, 1, 1);
    const tagSVideoClipInfo single = source->getVideoClip(), applied = source->getAppliedVideoClip();
    // The fields are copied into int vectors, so a mismatch prints all four numbers at once.
    EXPECT_EQ(std::vector<int>({applied.x, applied.y, applied.width, applied.height}),
              std::vector<int>({single.x, single.y, single.width, single.height}));
    EXPECT_EQ(float(applied.widthPercent), float(single.widthPercent));
    // Going back to the single clip does not turn the clip switch on.
    EXPECT_EQ(int(applied.clipSwitch), 0);
}

// The windows widen their borders within the signal: with the clip switched
// on, where the clip stays put, every signal the windows read otherwise
// pushes them once.
TEST_F(StatusStepsTest, ASwitchedOnClipsWindowsFollowTheSignalTheyWidenWithin) {
    CVideoSource* source = shown->getVideoSource();
    const auto signalOf = [&](bool on, uint16_t width, uint16_t height) {
        setSignal(shown, on, width, height);
        // Cleared before the step, so the returned number is what this one signal caused.
        steps.pushes.clear();
        helper->dealInputVideoAutoClip();
        return steps.pushes.size();
    };
    // The signal comes before the clip, so the clip is set against a known 1920 x 1080 picture.
    signalOf(true, 1920, 1080);
    tagSVideoClipInfo clip{};
    // A centred clip of half the width and height: 480 columns are left on either side and 270
    // rows above and below, room for the borders to widen into.
    clip.x = 480;
    clip.y = 270;
    clip.width = 960;
    clip.height = 540;
    source->setVideoClip(clip, false);
    source->setSingleClipSwitch(1);
    struct Case {
        const char* name;
        bool on;
        uint16_t width, height;
        // Counted against the row before, so the order matters. A size that changes while the
        // signal is absent is not read and pushes nothing; its return pushes once.
        size_t pushes;
    } const cases[] = {
        {"the same signal", true, 1920, 1080, 0},
        {"lost", false, 1920, 1080, 1},
        {"still lost, another size", false, 1280, 720, 0},
        {"back at the size it had", true, 1920, 1080, 1},
        {"too small to refit the clip", true, 1, 1, 1},
        {"back", true, 1920, 1080, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(signalOf(c.on, c.width, c.height), c.pushes) << c.name;
}

TEST_F(StatusStepsTest, LayersFollowTheFpgaOnlyWithinAHotBackupPair) {
    struct Case {
        const char* name;
        bool paired;
        bool globalEnable;
        std::vector<int> layers;
        Calls calls;
    };
    // The push text lists the parameter types in hex, then the groups. With hot backup off the
    // layer still follows the report, but types 32 and 40 are missing; without a pair the report
    // is ignored altogether.
    const Case cases[] = {
        {"pair, hot backup on", true, true, {2, 1, 1},
         {"push 0,e,f,17,1c,32,40 -> 0", "details 0", "device 10cb,3cb,71"}},
        {"pair, hot backup off", true, false, {2, 1, 1},
         {"push 0,e,f,17,1c -> 0", "details 0", "device 10cb,3cb,71"}},
        {"no pair", false, true, {1, 1, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an untouched model, since layers moved by the case before would hide
        // what this report does.
        TearDown();
        SetUp();
        if (c.paired) pairInputs(true);
        helper->getProcessorParam().setInputHotBackupGlobalEnable(c.globalEnable ? 1 : 0);
        fpgaReports({0x01, 16, 0, 0, 0x22, 2});  // layer 0 on the second input
        helper->autoSetSubBoardLayerInfo();
        EXPECT_EQ(layerInputs(), c.layers);
        Calls calls = steps.take();
        // The backup flag seen for the first time is stored; with hot backup
        // on it is announced with the windows that read it.
        EXPECT_EQ(calls, c.calls);
        // The layer is now on the reported input and the flag is stored, so the same records must
        // cause no call.
        helper->autoSetSubBoardLayerInfo();
        EXPECT_EQ(steps.take(), Calls{}) << "the same report again";
    }
}

TEST_F(StatusStepsTest, TheFpgaBackupFlagIsKeptAndAnnouncedWithHotBackupOn) {
    pairInputs(true);
    helper->getProcessorParam().setInputHotBackupGlobalEnable(1);
    // The backup state is looked up by a layer source key, so the cache has to be filled before
    // the report arrives.
    helper->updateLayerSourceCache();
    const tagSVideoId backup = videoOf(hidden);
    // The first field holds bits: 0x03 differs from the 0x01 used elsewhere by bit 1, the backup
    // flag.
    fpgaReports({0x03, 16, 0, 0, 0x22, 2});  // on the backup input, backup flag set
    helper->autoSetSubBoardLayerInfo();
    uint8_t state = 0;
    ASSERT_TRUE(helper->getLayerBackupState(CDeviceSimulatorHelper::layerSourceKey(0, 0), backup, state));
    EXPECT_EQ(state, 1);
    EXPECT_EQ(steps.take(), (Calls{"push 0,e,f,17,1c,32,40 -> 0", "details 0", "device 10cb,3cb,71"}));

    // The layer already shows the backup input, so only the flag differs: types 17 and 1c, which
    // went out with the move, are absent this time.
    fpgaReports({0x01, 16, 0, 0, 0x22, 2});  // backup flag cleared
    helper->autoSetSubBoardLayerInfo();
    EXPECT_EQ(steps.take(), (Calls{"push 0,e,f,32,40 -> 0", "details 0", "device 10cb,3cb,71"}));
}

TEST_F(StatusStepsTest, WithHotBackupOffALayerCommandLeavesTheModelInCharge) {
    pairInputs(true);
    fpgaReports({0x01, 16, 0, 0, 0x22, 2});
    // This call makes the difference to the case above where the layer followed the report with
    // hot backup off: once the cache is filled from the model, the report no longer moves the
    // layer.
    helper->updateLayerSourceCache();  // as after a layer command
    helper->autoSetSubBoardLayerInfo();
    helper->autoSetSubBoardLayerInfo();
    EXPECT_EQ(layerInputs(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(steps.take(), Calls{});

    helper->getProcessorParam().setInputHotBackupGlobalEnable(1);
    // The FPGA records were not sent again; the same ones take effect as soon as hot backup is on.
    helper->autoSetSubBoardLayerInfo();
    EXPECT_EQ(layerInputs(), (std::vector<int>{2, 1, 1})) << "hot backup on again";
}

TEST_F(StatusStepsTest, AnFpgaRecordOfAMissingBoardIsLoggedAndSkipped) {
    devtest::LogCapture log;
    pairInputs(true);
    helper->getProcessorParam().setInputHotBackupGlobalEnable(1);
    // No board was created at slot 40, so the record cannot be matched to an input; the layer
    // keeps the one it has.
    fpgaReports({0x01, 40, 0, 0, 0x22, 2});
    helper->autoSetSubBoardLayerInfo();
    EXPECT_TRUE(log.contains("cannot find layerIdx=0 slot=40 bType=0 vIdx=2 In SubBoardList!"));
    EXPECT_EQ(layerInputs(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(steps.take(), Calls{});
}

TEST_F(StatusStepsTest, InDeviceModeOneTheServiceSwitchesToTheBackupWithASignal) {
    CBasicData& basic = helper->getProcessorParam();
    basic.setDeviceMode(1);
    basic.setInputHotBackupGlobalEnable(1);
    pairInputs(true);
    // The switch needs both halves: the input shown has lost its signal and its partner has one.
    setSignal(shown, false);
    setSignal(hidden, true);

    helper->dealInputHotBackupSwitch();
    EXPECT_EQ(layerInputs(), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(steps.take(), (Calls{"push 0,f,32 -> 0", "details 0", "device 10cb,3cb,71"}));
    EXPECT_EQ(steps.saves, std::vector<uint8_t>{0}) << "a start must find the layers on the backup";
    helper->dealInputHotBackupSwitch();
    EXPECT_EQ(steps.take(), Calls{}) << "nothing changed";

    // The main input's signal back: the layers stay on the backup.
    setSignal(shown, true);
    // Both inputs have a signal here, and the step does not prefer the main one; a layer moves
    // only when the input it is on fails.
    helper->dealInputHotBackupSwitch();
    EXPECT_EQ(layerInputs(), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(steps.take(), Calls{});

    // The backup loses its signal while the main input has one again: back.
    setSignal(shown, true);
    setSignal(hidden, false);
    helper->dealInputHotBackupSwitch();
    EXPECT_EQ(layerInputs(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(steps.take(), (Calls{"push 0,f,32 -> 0", "details 0", "device 10cb,3cb,71"}));
    // The save list is not emptied by take(), so it holds the request of the first switch and that
    // of the switch back.
    EXPECT_EQ(steps.saves, (std::vector<uint8_t>{0, 0}));
}

TEST_F(StatusStepsTest, OutsideDeviceModeOneOrWithoutAnEnabledPairNothingSwitches) {
    struct Case {
        const char* name;
        uint8_t mode;
        uint8_t globalEnable;
        bool pairEnabled;
    };
    // Each case takes away one condition and keeps the others, with signals that would otherwise
    // make the layers switch.
    const Case cases[] = {{"mode 0", 0, 1, true}, {"hot backup off", 1, 0, true}, {"pair disabled", 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        helper->getProcessorParam().setDeviceMode(c.mode);
        helper->getProcessorParam().setInputHotBackupGlobalEnable(c.globalEnable);
        pairInputs(c.pairEnabled);
        setSignal(shown, false);
        setSignal(hidden, true);
        helper->dealInputHotBackupSwitch();
        EXPECT_EQ(layerInputs(), (std::vector<int>{1, 1, 1}));
        EXPECT_EQ(steps.take(), Calls{});
    }
}

TEST_F(StatusStepsTest, SignalChangesOfTheInputsMoveVsyncAndAudio) {
    CBasicData& basic = helper->getProcessorParam();
    // A second group shows which calls go to one group and which to both.
    helper->addOutputGroup(1, 1, 0);
    setSignal(shown, true);
    setSignal(hidden, true);
    group->setVsyncSrc(0);
    group->setVsyncSourceVideo(videoOf(shown));
    // With source 1 the audio is bound to a fixed input; with 0, set further down, it follows the
    // inputs, and only then does a change on the other input matter.
    basic.setAudioSource(1, videoOf(shown));
    helper->dealGroupInputSignalChange();
    EXPECT_EQ(steps.take(), Calls{"push 27 -> 0,1"}) << "first sight: only the groups' rate goes out";

    setSignal(shown, false);  // the vsync source of group 0
    helper->dealGroupInputSignalChange();
    EXPECT_EQ(steps.take(), (Calls{"push 0 -> 0", "device 10cb", "group 0: 55", "group 1: 55"}));

    // This input is neither the vsync source of group 0 nor able to move the audio yet, so its
    // loss stays silent.
    setSignal(hidden, false);  // another input
    helper->dealGroupInputSignalChange();
    EXPECT_EQ(steps.take(), Calls{});

    basic.setAudioSource(0, videoOf(shown));  // the audio follows the inputs
    setSignal(hidden, true);
    helper->dealGroupInputSignalChange();
    EXPECT_EQ(steps.take(), (Calls{"push f -> 0,1", "device 71"}));

    helper->dealGroupInputSignalChange();
    EXPECT_EQ(steps.take(), Calls{}) << "an unchanged report";
}

TEST_F(StatusStepsTest, OnlyARateMoveAboveATenthOfAHertzPushesTheRate) {
    struct Step {
        float hz;
        bool pushed;
    };
    // 50 to 50.05 moves by 0.05 and 59.94 to 60 by 0.06, both under a tenth, so nothing is sent.
    // The drop to 0.5 is large, yet a rate that low is not pushed either.
    const Step script[] = {{50.0f, true}, {50.05f, false}, {59.94f, true}, {60.0f, false}, {0.5f, false}};
    for (const Step& s : script) {
        group->setCurrentVsync(2, {}, s.hz);
        helper->dealGroupInputSignalChange();
        EXPECT_EQ(steps.take(), s.pushed ? Calls{"push 27 -> 0"} : Calls{}) << s.hz;
    }
}

TEST_F(StatusStepsTest, ResourceCapacityFollowsTheInputAfterASignalChange) {
    struct Case {
        int8_t capacity;
        bool exceeds;
    };
    for (const Case c : {Case{0, true}, Case{2, false}}) {
        SCOPED_TRACE(int(c.capacity));
        TearDown();
        SetUp();
        auto layers = group->getOGLayers();
        // The capacity is set on copies of the layers, which are then stored as a whole. Capacity
        // 0 is exceeded by the large signal below, capacity 2 is not.
        for (auto& l : layers) l.layerCapacity = c.capacity;
        group->setOGLayers(layers);
        group->setVsyncSrc(2);  // neither vsync nor audio follows the inputs
        helper->getProcessorParam().setAudioSource(1, {});
        helper->dealGroupInputSignalChange();
        // Discards the calls of the first sight, so the list checked later holds only what the new
        // signal causes.
        steps.take();
        // 3840 x 2160 at 60 Hz: 497,664,000 pixels a second.
        setSignal(shown, true, 3840, 2160, 6000);
        // Raised by hand here; the step takes it back down, which the last check of the loop
        // confirms.
        helper->setInputSignalChanged(true);
        helper->dealGroupInputSignalChange();
        const Calls pushed{"push 0,e,17,1c -> 0", "group 0: 36", "group 0: 55", "device 10cb,71"};
        EXPECT_EQ(steps.take(), c.exceeds ? pushed : Calls{});
        // Bit 0 of the state bits marks a layer whose input needs more than its capacity.
        for (const auto& l : group->getOGLayers()) EXPECT_EQ(l.stateBits & 1, c.exceeds ? 1 : 0);
        EXPECT_FALSE(helper->takeInputSignalChanged());
    }
}

TEST_F(StatusStepsTest, PairedLayoutIsCopiedFromTheLeadingCanvas) {
    COutputGroup* second = helper->addOutputGroup(1, 1, 1);  // canvas type 1 leads
    second->setOGLayers({shownLayer(7, 2)});
    group->setDoubleCanvasValid(1);
    // Names the partner by its group index: group 0 has canvas type 0 and takes its layout from
    // group 1, which leads.
    group->setDoubleCanvasMapCanvas(1);
    // Returns the group whose layers were replaced; its three layers give way to the single layer
    // 7 of the partner. A null pointer means that nothing was copied.
    EXPECT_EQ(helper->syncPairedGroupLayout(0), group);
    ASSERT_EQ(group->getOGLayers().size(), 1u);
    EXPECT_EQ(group->getOGLayers()[0].layerId, 7u);

    // From here on one condition at a time is broken and then restored, so each null result has a
    // single cause. The last one maps to index 5, where no group exists.
    group->setDoubleCanvasCanvasMode(1);
    EXPECT_EQ(helper->syncPairedGroupLayout(0), nullptr) << "canvas mode 1";
    group->setDoubleCanvasCanvasMode(0);
    helper->getProcessorParam().setDeviceMode(1);
    EXPECT_EQ(helper->syncPairedGroupLayout(0), nullptr) << "device mode 1";
    helper->getProcessorParam().setDeviceMode(0);
    group->setDoubleCanvasMapCanvas(5);
    EXPECT_EQ(helper->syncPairedGroupLayout(0), nullptr) << "no partner group";
}
