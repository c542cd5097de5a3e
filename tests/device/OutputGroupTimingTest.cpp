/*
 * Covers the time-related side of COutputGroup: frame interval, vsync rate and source, 3D,
 * frequency multiplication, fades, low delay, double canvas pairing and input backup. Each test
 * drives one group owned by the fixture and reads back both the change result and the stored
 * value. Rates cross the interface in several units, and some fields are packed into one word, so
 * the expected numbers depend on scaling and bit positions. Several sequences are order dependent,
 * since a pairing is accepted only after double canvas is valid and vsync is recalculated on
 * request.
 */
#include <gtest/gtest.h>

#include "device/CBasicData.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class OutputGroupTimingTest : public ChassisTest {
protected:
    // Built with the fixture, before the test body runs, so boards that a test adds arrive after
    // the group exists. gtest makes a new fixture for each test, so every test starts from a
    // default group.
    COutputGroup g{0, 1, 0};
};

// Unit 0 is whole hertz, 1 hundredths and 2 thousandths. Setting 5994 in unit 1 means 59.94 Hz: it
// reads back as 59940 in unit 2 and rounds to 60 in unit 0, while an unknown unit such as 7 cuts
// it to 59.
TEST_F(OutputGroupTimingTest, FrameIntervalUnits) {
    EXPECT_EQ(g.setFrameInterval(1, 5994), 1);
    EXPECT_EQ(g.setFrameInterval(1, 5994), 0);
    EXPECT_EQ(g.getFrameInterval(1), 5994u);
    EXPECT_EQ(g.getFrameInterval(0), 60u);
    EXPECT_EQ(g.getFrameInterval(2), 59940u);
    EXPECT_EQ(g.getFrameInterval(7), 59u) << "other units truncate";
    EXPECT_EQ(g.setFrameInterval(2, 50000), 1);
    EXPECT_EQ(g.getFrameInterval(0), 50u);
    EXPECT_EQ(g.setFrameInterval(0, 30), 1);
    EXPECT_EQ(g.getFrameInterval(1), 3000u);
}

TEST_F(OutputGroupTimingTest, ReportedRates) {
    EXPECT_EQ(g.setReportedVsyncRate(1, 6000), 0) << "60.00 on 60.00";
    EXPECT_EQ(g.setReportedVsyncRate(1, 6002), 1);
    EXPECT_FLOAT_EQ(g.getCurrentVsyncRate(), 60.02f);
    // Reported as a change even though the other rate already stands at 60.02, so the B rate is
    // compared with a value of its own.
    EXPECT_EQ(g.setReportedVsyncRateB(2, 60020), 1);
    EXPECT_EQ(g.setReportedVsyncRateB(2, 60020), 0);
}

TEST_F(OutputGroupTimingTest, CurrentVsyncFromItsSource) {
    applyStandardSlots();
    auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x11, 0, 4, 1, 0, 0));
    CVideoSource* vs = board->addInputPort(0x11, 2, 2)->getVideoSource();
    tagSSignalInfo s{};
    s.flags = 1;
    // The signal gives its rate in hundredths, so 5000 becomes the 50.0 expected below.
    s.frameRate = 5000.0f;
    vs->setSignalInfo(s);

    g.setVsyncSrc(0);
    g.setVsyncSourceVideo({17, 0x11, 1, 0x11, 3});  // no port 3
    // A source port that does not exist gives a rate of 0, which is a change from the default 60.
    // Repeating the calculation finds the same 0 and reports nothing.
    EXPECT_EQ(g.calCurrentVsync(), 1);
    EXPECT_EQ(g.getCurrentVsyncRate(), 0.0f);
    EXPECT_EQ(g.calCurrentVsync(), 0);
    g.setVsyncSourceVideo({17, 0x11, 1, 0x11, 2});
    EXPECT_EQ(g.calCurrentVsync(), 1);
    EXPECT_FLOAT_EQ(g.getCurrentVsyncRate(), 50.0f);
    g.setVsyncSourceVideo({17, 0x11, 9, 0x11, 2});
    EXPECT_EQ(g.calCurrentVsync(), 0) << "a board index change alone is no change";

    helper->getProcessorParam().setFpgaVsyncInfo(1, 59.94f);
    g.setVsyncSrc(1);
    EXPECT_EQ(g.calCurrentVsync(), 1);
    EXPECT_FLOAT_EQ(g.getCurrentVsyncRate(), 59.94f);
    EXPECT_EQ(+g.getVsyncInfo().currentSource, 1);

    // 59.945 differs from the stored 59.94 by about 0.005, below the tolerance, so jitter this
    // small is not a change.
    EXPECT_EQ(g.setCurrentVsync(1, g.getVsyncInfo().currentVideo, 59.945f), 0) << "within 0.01";
    g.setVsyncReleaseFlag();
    EXPECT_EQ(+g.getVsyncInfo().releaseFlag, 1);
}

TEST_F(OutputGroupTimingTest, ThreeDAndFrequencyMultiplication) {
    EXPECT_EQ(g.set3DRightEyeInput({}), 0);
    EXPECT_EQ(g.set3DRightEyeInput({{16, 0x18, 0, 0x22, 1, 0}}), 1);
    EXPECT_EQ(g.set3DRightEyeInput({{16, 0x18, 0, 0x22, 1, 0}}), 0) << "the same list again";
    EXPECT_EQ(g.set3DRightEyeInput({}), 0);
    EXPECT_EQ(g.get3DInfo().rightEyeInputs.size(), 1u) << "an empty list keeps the old one";
    // A new group already has order 1 and delay 97100, so only the second call changes something.
    EXPECT_EQ(g.set3DOutputOrder(1, 97100), 0);
    EXPECT_EQ(g.set3DOutputOrder(0, 97100), 1);
    EXPECT_EQ(g.set3DOutputMode(1, 2, 3), 1);
    EXPECT_EQ(g.set3DOutputMode(1, 2, 3), 0);
    EXPECT_EQ(g.enable3D(1), 1);

    // The content and RGB tables have ten entries: index 10 is refused and 9 is the last one
    // accepted. Refused indexes return 0, the same as an unchanged value.
    EXPECT_EQ(g.setFreqMultContent(10, 1), 0);
    EXPECT_EQ(g.setFreqMultRGB(10, 1, 1, 1), 0);
    EXPECT_EQ(g.setFreqMultCoordinate(255, 1, 1), 0);
    EXPECT_EQ(g.setFreqMultContent(9, 1), 1);
    EXPECT_EQ(g.setFreqMultRGB(9, 1, 2, 3), 1);
    EXPECT_EQ(g.setFreqMultRGB(9, 1, 2, 3), 0);
    EXPECT_EQ(g.setFreqMultCoordinate(0, 4, 5), 1);
    const tagSOGFreqMultInfo f = g.getFreqMultInfo();
    EXPECT_EQ(+f.content[9], 1);
    EXPECT_EQ(+f.rgb[9].b, 3);
    EXPECT_EQ(+f.coordinate[0].y, 5u);
    EXPECT_EQ(g.enableFreqMult(1), 1);
    EXPECT_EQ(g.setFreqMultMode(1), 1);
    EXPECT_EQ(g.setFreqMultMultiple(2), 1);
    EXPECT_EQ(g.enableFrameRemapping(1), 1);
    EXPECT_EQ(g.setFrameRemappingMultiple(2), 1);
    EXPECT_EQ(g.setFrameRemappingMultiple(2), 0);
}

TEST_F(OutputGroupTimingTest, FadeDelayAndLowDelay) {
    EXPECT_EQ(g.setFadeInOutStatus(1), 0) << "a new group fades";
    EXPECT_EQ(g.setFadeInOutStatus(0), 1);
    EXPECT_EQ(g.setFadeInOutStatus(1), 1);
    EXPECT_EQ(g.setFadeInOutTime(500), 1);
    EXPECT_EQ(g.setFadeInOutTime(500), 0);
    // The switch sits in the low byte and the time starts at bit 8: 1 + 500 * 256 = 128001. The
    // shift binds tighter than the or, so no parentheses are needed.
    EXPECT_EQ(g.getFadeInOut(), 1u | 500u << 8);
    EXPECT_EQ(g.setBlackFadeTime(200), 1);
    EXPECT_EQ(g.getBlackFadeTime(), 200);
    EXPECT_EQ(g.setLowDelayStatus(1, 2, 3), 1);
    EXPECT_EQ(g.setLowDelayStatus(1, 2, 3), 0);
    // From the top byte down the word holds the third argument 3, the first 1, the second 2, and
    // then 0.
    EXPECT_EQ(g.getLowDelayStatus(), 0x03010200u);
    EXPECT_EQ(g.setLowDelayEnable(1), 1);
    EXPECT_TRUE(g.isLowDelayEnabled());
    EXPECT_EQ(g.setAddedDelayCnt(2), 1);
    EXPECT_EQ(g.enableLayout(1), 1);
    EXPECT_TRUE(g.isLayoutEnabled());
}

// Validity comes first: the partner and canvas mode are refused until it is set. Only a real
// change of the flag resets the partner to 0xFF, so setting 1 twice keeps it and going 1, 0, 1
// loses it.
TEST_F(OutputGroupTimingTest, DoubleCanvas) {
    uint8_t partner = 0;
    EXPECT_EQ(g.setDoubleCanvasMapCanvas(1), 0) << "refused before double canvas is valid";
    EXPECT_EQ(g.setDoubleCanvasCanvasMode(1), 0);
    EXPECT_EQ(g.getDoubleCanvasMapCanvas(partner), 0);
    EXPECT_EQ(g.setDoubleCanvasValid(1), 1);
    EXPECT_EQ(g.setDoubleCanvasMapCanvas(1), 1);
    EXPECT_EQ(g.setDoubleCanvasMapCanvas(1), 0);
    EXPECT_EQ(g.getDoubleCanvasMapCanvas(partner), 1);
    EXPECT_EQ(partner, 1);
    EXPECT_EQ(g.setDoubleCanvasCanvasMode(1), 1);
    EXPECT_EQ(g.setDoubleCanvasSwitchMode(2), 1);
    EXPECT_FALSE(g.isDoubleCanvasLocked());
    g.lockCanvas(1);
    EXPECT_TRUE(g.isDoubleCanvasLocked());
    EXPECT_EQ(g.setDoubleCanvasValid(1), 0) << "the same flag again is no change";
    EXPECT_EQ(+g.getDoubleCanvasInfo().mapCanvas, 1) << "and keeps the pairing";
    EXPECT_EQ(+g.getDoubleCanvasInfo().canvasMode, 1);
    EXPECT_EQ(g.setDoubleCanvasValid(0), 1);
    EXPECT_EQ(g.setDoubleCanvasValid(1), 1);
    EXPECT_EQ(+g.getDoubleCanvasInfo().mapCanvas, 0xFF) << "a real change resets the pairing";
}

TEST_F(OutputGroupTimingTest, InputSignalBackup) {
    const tagSVideoId a{16, 0x18, 0, 0x22, 0}, b{16, 0x18, 0, 0x22, 1};
    // The repeated video is dropped, so two remain. Comparison ignores order, and changing just
    // the first argument from 0 to 1 is still a change.
    EXPECT_EQ(g.setInputSignalBackup(0, {a, b, a}), 1);
    EXPECT_EQ(g.getInputSignalBackup().videos.size(), 2u);
    EXPECT_EQ(g.setInputSignalBackup(0, {b, a}), 0) << "same videos in another order";
    EXPECT_EQ(g.setInputSignalBackup(1, {b, a}), 1);
    // 5 is stored as 1, so the later call with 1 finds nothing to change.
    EXPECT_EQ(g.setInputSignalBackupStatus(5), 1);
    EXPECT_EQ(g.getInputSignalBackupStatus(), 1) << "stored as 0 or 1";
    EXPECT_EQ(g.setInputSignalBackupStatus(1), 0);
}
