/*
 * Exercises COutputGroup as a plain settings store: the values a new group starts with, what its
 * setters report, and how its state is copied, reset and deferred. Tests build groups directly as
 * locals on top of the ChassisTest fixture, whose helper, simulator and recorded services stand in
 * for the surrounding device. A setter is expected to return 1 when it changed the stored value
 * and 0 when it did not, and many checks depend on that. State therefore builds up within a test,
 * and moving a call can change the result expected from a later one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class OutputGroupTest : public ChassisTest {};

TEST_F(OutputGroupTest, DefaultsOfANewGroup) {
    COutputGroup led(3, 1, 0), lcd(3, 0, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(led.getOGName()), "LED 3");
    EXPECT_STREQ(reinterpret_cast<const char*>(lcd.getOGName()), "LCD 3");
    // The unary plus in these checks makes a promoted temporary out of a field. gtest then prints
    // a uint8_t as a number instead of a character, and no reference is bound to the struct member
    // itself.
    const tagSOutputGroupInfo& info = led.getOutputGroupInfo();
    EXPECT_EQ(+info.fadeEnable, 1);
    EXPECT_EQ(+info.fadeTime, 1000);
    EXPECT_EQ(+info.fixed.preciseColor.enable, 0);
    EXPECT_FLOAT_EQ(+info.fixed.preciseColor.customOutputColorSpace[6], 0.3127f);
    EXPECT_FLOAT_EQ(+info.fixed.preciseColor.afterCali.v[9], 883.0f);
    EXPECT_EQ(+info.fixed.preciseColor.afterCaliColorSpaceBright, 1000);
    // ASSERT rather than EXPECT, because the next lines index the vector: with fewer than 128
    // scenes, reading element 127 would run past the end. Scene ids are expected to match their
    // positions.
    ASSERT_EQ(led.getPresetScenes().size(), 128u);
    EXPECT_EQ(led.getPresetScenes()[127].getPresetSceneId(), 127);
    EXPECT_TRUE(led.getPresetScenes()[5].isResourceNull());
    EXPECT_EQ(led.getPresetScenes()[5].getAttributeColor(), 0xFF000000u);
    ASSERT_EQ(led.getOGSceneGroups().size(), 1u);
    EXPECT_EQ(+led.getOGSceneGroups()[0].id, 0);
    // A reset or a changed constructor shows up here first. Later tests lean on the defaults
    // checked in this test, such as brightness 10000 and better gray on, to know whether a
    // setter's first call is a change.
    EXPECT_EQ(+led.getPresetSceneCyclically().interval, 10u);
    const tagSOGCanvasInfo c = led.getCanvasInfo();
    EXPECT_EQ(+c.width, 1920u);
    EXPECT_EQ(+c.boxWidth, 64u);
    EXPECT_EQ(+led.getEdidInfo().flags, 0x0200);
    EXPECT_EQ(+led.getOutputPortJoint().flag, 1);
    EXPECT_EQ(+led.getOutputPortJoint().lineCnt, 1);
    EXPECT_EQ(led.getBright(), 10000u);
    EXPECT_EQ(led.getBrightAux(), 4000);
    EXPECT_EQ(+led.getColorTemperatureInfo().colorFlags, 2) << "better gray on";
    EXPECT_EQ(led.getAutoBright(), 0xFF00);
    EXPECT_EQ(+led.getScreenCtrl().testPattern[2], 818);
    EXPECT_EQ(+led.getScreenCtrl().testR, 255);
    EXPECT_EQ(+led.get3DInfo().bytes.eyeOrder, 1);
    EXPECT_EQ(+led.get3DInfo().bytes.delayTime, 97100u);
    EXPECT_EQ(+led.getDoubleCanvasInfo().mapCanvas, 0xFF);
    const tagSOGVsyncInfo v = led.getVsyncInfo();
    EXPECT_EQ(+v.source, 2);
    EXPECT_FLOAT_EQ(+v.currentRate, 60.0f);
    EXPECT_TRUE(led.getLayersBySourceType(0, false).empty()) << "no layers until the layout is built";
    EXPECT_EQ(led.getOutputPortAreaCount(), 0u);
}

TEST_F(OutputGroupTest, DefaultVsyncSourceIsTheFirstValidInputWithPortZero) {
    applyStandardSlots();
    // Has a port 0 but is created with 0 as its sixth argument, where the other two boards pass 1.
    // It comes first in slot order, so it would be picked if validity were not looked at.
    auto* pulled = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 17, 0x11, 0, 4, 0, 0, 0));
    pulled->addInputPort(0x11, 0, 0);
    // Valid, but its single port is number 1, so the search has to go on to slot 19.
    auto* noPort0 = static_cast<CInputBoardSimulator*>(sim->createSubBoard(18, 18, 0x11, 0, 4, 1, 0, 0));
    noPort0->addInputPort(0x11, 1, 1);
    auto* chosen = static_cast<CInputBoardSimulator*>(sim->createSubBoard(19, 19, 0x20, 0, 4, 1, 0, 0));
    chosen->addInputPort(0x20, 0, 0);
    // Built after the boards, because the default source is chosen from the inputs that exist when
    // the group is set up. Of slots 17, 18 and 19, the first to meet both conditions is 19.
    COutputGroup g(0, 1, 0);
    EXPECT_EQ(g.getVsyncInfo().sourceVideo, (tagSVideoId{19, 0x20, 3, 0x20, 0}));
}

TEST_F(OutputGroupTest, NameAndIdentity) {
    COutputGroup g(1, 1, 0);
    // The buffer is zeroed to all 64 bytes, so after the five characters it matches the default
    // name of LED group 1. Setting it is therefore no change and returns 0.
    uint8_t name[64] = {};
    std::memcpy(name, "LED 1", 5);
    EXPECT_EQ(g.setOGName(name), 0);
    uint8_t full[64];
    std::memset(full, 'x', 64);
    EXPECT_EQ(g.setOGName(full), 1);
    // Compared by length: with all 64 bytes in use there is no terminator, and a string comparison
    // would read beyond the name.
    EXPECT_EQ(std::memcmp(g.getOGName(), full, 64), 0) << "64 bytes without a terminator";

    // The mapped index needs two things at once: this switch and a valid double canvas. With the
    // switch alone the group's own index 1 is returned; once valid and mapped to 4 the result is
    // 4; with the switch off again it is back to 1, although the mapping is still stored.
    g.setUseMapCanvasIdx(true);
    EXPECT_EQ(g.getFpgaGroupIdx(), 1) << "double canvas not valid";
    g.setDoubleCanvasValid(1);
    g.setDoubleCanvasMapCanvas(4);
    EXPECT_EQ(g.getFpgaGroupIdx(), 4);
    g.setUseMapCanvasIdx(false);
    EXPECT_EQ(g.getFpgaGroupIdx(), 1);
}

TEST_F(OutputGroupTest, DeferralDuringABatchAndItsRelease) {
    COutputGroup g(0, 1, 0);
    EXPECT_TRUE(g.isParamPushImmediate());
    g.setParamDeferred(true);
    EXPECT_FALSE(g.isParamPushImmediate());
    // The types are stored while the batch is open and must survive its end, so that whoever
    // closes the batch can still collect them. Taking them hands over the set and empties it,
    // which is why the second take finds nothing.
    g.setDeferredParamTypes({EFpgaParamType(0x17), EFpgaParamType(0x1C)});
    g.setParamDeferred(false);
    EXPECT_EQ(g.takeDeferredParamTypes(), (std::set<EFpgaParamType>{EFpgaParamType(0x17), EFpgaParamType(0x1C)}));
    EXPECT_TRUE(g.takeDeferredParamTypes().empty());
    g.setParamDeferred(true);
    g.initParam();
    EXPECT_TRUE(g.isParamPushImmediate()) << "a reset ends any open batch";
}

TEST_F(OutputGroupTest, QuickFileRemovalOnlyWhenOneExists) {
    COutputGroup g(2, 1, 0);
    g.deleteQuickFiles();
    EXPECT_TRUE(services.quickFileDeletes.empty());
    // The fake service keeps the groups that have a quick file, keyed by group index. Group 2 now
    // has one, so the second call must issue exactly one delete; the first call had to issue none.
    services.quickFiles.insert(2);
    g.deleteQuickFiles();
    EXPECT_EQ(services.quickFileDeletes, (std::vector<uint8_t>{2}));
}

TEST_F(OutputGroupTest, CopyIsAPlainSnapshot) {
    // The source differs from the later target in index, canvas type, layers, OSDs and brightness,
    // so a member that is left out of a copy shows up as the target's own value.
    COutputGroup src(5, 1, 1);
    src.initDefaultLayers(false);
    src.resetOsdList();
    src.setBright(1234);
    src.setFrameInterval(1, 5000);
    // The current vsync follows the FPGA's rate, which then moves on: a copy
    // keeps the value the group had and reads nothing of the model.
    helper->getProcessorParam().setFpgaVsyncInfo(1, 59.94f);
    src.setVsyncSrc(1);
    // Stores 59.94 in the group and returns 1 because the rate was 60. It has to run before the
    // model moves to 30, otherwise the old rate would never have been in the source.
    ASSERT_EQ(src.calCurrentVsync(), 1);
    helper->getProcessorParam().setFpgaVsyncInfo(1, 30.0f);
    COutputGroup dst(0, 0, 0);
    dst = src;
    const COutputGroup constructed(src);
    // Checks assignment and copy construction with the same expectations. The cast is needed
    // because the two addresses have different pointer types, and a braced list in a range-for
    // must have a single element type.
    for (const COutputGroup* copy : {static_cast<const COutputGroup*>(&dst), &constructed}) {
        EXPECT_EQ(copy->getGroupIdx(), 5);
        EXPECT_EQ(copy->getCanvasType(), 1);
        EXPECT_EQ(copy->getOGLayers().size(), 9u);
        EXPECT_EQ(copy->getOsdList(false).size(), 18u);
        EXPECT_EQ(copy->getBright(), 1234u);
        EXPECT_FLOAT_EQ(copy->getCurrentVsyncRate(), 59.94f);
        EXPECT_EQ(+copy->getVsyncInfo().currentSource, 1);
    }
}

// The flag decides whether the port joint and its areas survive the reset. Canvas size and layers
// go back to defaults either way, while OSD slots are left alone.
TEST_F(OutputGroupTest, FactoryResetKeepsPortJointOnRequest) {
    COutputGroup g(0, 1, 0);
    g.addOutputPortArea({}, false);
    g.setCanvasSize(100, 100);
    tagSOGPortJoint joint{7, 1, 2, 3};
    // Set the joint without losing the area: store it through the default
    // layout's bytes.
    g.setOutputPortJoint(joint);
    // An area is added again once the joint is stored. The reset with true must then leave exactly
    // one area, which is what the count below checks.
    g.addOutputPortArea({}, false);
    g.resetOsdList();
    g.setOsdEnable(3, 1);
    // With true, portCnt stays 7 and the area remains, yet the 100 x 100 canvas returns to 1920
    // wide and the nine default layers appear, though the test never created them.
    g.resetToFactoryDefault(true);
    EXPECT_EQ(+g.getOutputPortJoint().portCnt, 7);
    EXPECT_EQ(g.getOutputPortAreaCount(), 1u) << "areas kept";
    EXPECT_EQ(+g.getCanvasInfo().width, 1920u);
    EXPECT_EQ(g.getOGLayers().size(), 9u);
    EXPECT_TRUE(g.isOsdEnabled(3)) << "the OSD slots are not part of the reset";

    g.resetToFactoryDefault(false);
    EXPECT_EQ(+g.getOutputPortJoint().portCnt, 0) << "no usable LED board: empty default layout";
    EXPECT_EQ(g.getOutputPortAreaCount(), 0u);
}

// Two depths of copying between paired groups: the settings copy takes colour, bit width, 3D,
// layers and the logo OSD id, whereas the layout copy takes the canvas size but not the
// brightness. Neither may touch the group's identity.
TEST_F(OutputGroupTest, PairedCopies) {
    COutputGroup a(0, 1, 1), b(1, 1, 0);
    a.initDefaultLayers(true);
    a.resetOsdList();
    a.setBright(777);
    a.setBitWidth(2);
    a.enable3D(1);
    a.setCanvasSize(3840, 2160);
    a.setCurrentLogoOsdId(9);
    b.copyPairedSettings(a);
    EXPECT_EQ(b.getBright(), 777u);
    EXPECT_EQ(b.getBitWidth(), 2);
    EXPECT_EQ(+b.get3DInfo().bytes.enable, 1);
    EXPECT_EQ(b.getOGLayers().size(), 9u);
    EXPECT_EQ(b.getCurrentLogoOsdId(), 9);
    EXPECT_EQ(b.getGroupIdx(), 1) << "identity stays";

    COutputGroup c(2, 1, 0);
    c.copyPairedLayout(a);
    EXPECT_EQ(+c.getCanvasInfo().width, 3840u);
    EXPECT_EQ(c.getBright(), 10000u) << "colour is not part of the layout";
    // Copying a group onto itself must leave its values intact; an implementation that clears the
    // target before reading the source would lose the 777.
    b.copyPairedSettings(b);
    EXPECT_EQ(b.getBright(), 777u);
}

TEST_F(OutputGroupTest, ColourSetterContract) {
    COutputGroup g(0, 1, 0);
    const float cs[8] = {0.7f, 0.3f, 0.2f, 0.7f, 0.1f, 0.05f, 0.31f, 0.33f};
    const float lxy[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Wrapping each call in std::function lets setters with different argument types share one
    // table. The lambdas capture the same group by reference, so the steps act on it in turn and
    // their effects add up.
    struct Step {
        const char* name;
        std::function<int()> set;
    } steps[] = {
        {"bright", [&] { return g.setBright(5); }},
        {"colorTempOn", [&] { return g.enableColorTemperature(1); }},
        {"betterGray", [&] { return g.setBetterGray(0); }},
        {"colorTemp", [&] { return g.setColorTemperature(9300); }},
        {"r", [&] { return g.setColorR(1); }},
        {"g", [&] { return g.setColorG(1); }},
        {"b", [&] { return g.setColorB(1); }},
        {"hue", [&] { return g.setHue(1); }},
        {"saturation", [&] { return g.setSaturation(1); }},
        {"brightComp", [&] { return g.setBrightCompensation(1); }},
        {"contrast", [&] { return g.setContrast(1); }},
        {"black", [&] { return g.setBlackLevel(1); }},
        {"switch", [&] { return g.setColorSwitch(1); }},
        {"gamma", [&] { return g.setGamma(22); }},
        {"rh", [&] { return g.setRedHighLight(1); }},
        {"gh", [&] { return g.setGreenHighLight(1); }},
        {"bh", [&] { return g.setBlueHighLight(1); }},
        {"rs", [&] { return g.setRedShadow(1); }},
        {"gs", [&] { return g.setGreenShadow(1); }},
        {"bs", [&] { return g.setBlueShadow(1); }},
        {"iqMode", [&] { return g.setImageQualityMode(3); }},
        {"precise", [&] { return g.enablePreciseColor(1); }},
        {"csMode", [&] { return g.setOutputColorSpaceMode(2); }},
        {"customCs", [&] { return g.setCustomOutputColorSpace(cs); }},
        {"beforeMode", [&] { return g.setBeforeCaliScreenLxyMode(1); }},
        {"beforeLxy", [&] { return g.setBeforeCaliScreenCustomLxy(lxy); }},
        {"afterMode", [&] { return g.setAfterCaliScreenLxyMode(1); }},
        {"afterCs", [&] { return g.setAfterCaliScreenColorSpace(1); }},
        {"afterBright", [&] { return g.setAfterCaliScreenColorSpaceBright(5); }},
        {"afterLxy", [&] { return g.setAfterCaliScreenCustomLxy(lxy); }},
        {"hdr", [&] { return g.setHdrMode(1); }},
        {"hdrCali", [&] { return g.setHdrDynamicCali(1); }},
        {"bitWidth", [&] { return g.setBitWidth(1); }},
        {"autoBright", [&] { return g.setAutoBright(1, 50); }},
        {"screen", [&] { return g.enableScreen(1); }},
        {"freeze", [&] { return g.freezeScreen(1); }},
        {"lock", [&] { return g.lockCanvas(1); }},
        {"testRgb", [&] { return g.setTestModeRGB(1, 2, 3); }},
    };
    // Each setter is called twice with the same value: the first call must report a change, the
    // second none. This works only while the values in the table differ from what the group holds
    // at that point, so a new row needs a non-default value.
    for (auto& s : steps) {
        EXPECT_EQ(s.set(), 1) << s.name;
        EXPECT_EQ(s.set(), 0) << s.name;
    }
    // The HDR mode and the dynamic calibration switch were both set to 1, and each takes one byte
    // of this word.
    EXPECT_EQ(g.getHdrInfo(), 0x0101);
    // The flags start at 2, better gray alone. Enabling colour temperature sets bit 0 and gives 3;
    // switching better gray off clears bit 1 and leaves 1.
    EXPECT_EQ(+g.getColorTemperatureInfo().colorFlags, 1) << "better gray off, colour temperature on";
}

TEST_F(OutputGroupTest, ColourFlagSwitchesTakeBitZeroOfTheByte) {
    COutputGroup g(0, 1, 0);
    // Only the lowest bit of the argument counts, not whether it is non-zero: 2 is binary 10 and
    // means off, 3 is binary 11 and means on. After 3, passing 1 is no change because both have
    // bit 0 set.
    EXPECT_EQ(g.enableColorTemperature(2), 0) << "bit 0 of 2 is off, as it already is";
    EXPECT_EQ(g.getColorTemperatureInfo().colorFlags & 1, 0);
    EXPECT_EQ(g.enableColorTemperature(3), 1);
    EXPECT_EQ(g.enableColorTemperature(1), 0);
    EXPECT_EQ(g.getColorTemperatureInfo().colorFlags & 1, 1);
    EXPECT_EQ(g.setBetterGray(0xFF), 0) << "better gray is on in a new group";
    // 0xFE is even, so it switches better gray off, although the value is far from zero. The
    // switch takes bit 0 of its argument but is stored in bit 1 of the flags.
    EXPECT_EQ(g.setBetterGray(0xFE), 1);
    EXPECT_EQ(g.getColorTemperatureInfo().colorFlags & 2, 0);
}

TEST_F(OutputGroupTest, ImageQualityModes) {
    COutputGroup g(0, 1, 0);
    // A switch saves the live settings into the mode being left and loads the record of the mode
    // entered. Contrast goes from 10000 to mode 2's 9000, is edited to 9100, returns to 10000 in
    // mode 0, and is 9100 again on coming back to mode 2.
    EXPECT_EQ(g.switchImageQualityMode(2), 1);
    EXPECT_EQ(+g.getPictureAdjust().contrast, 9000) << "the mode's contrast is taken too";
    g.setContrast(9100);
    EXPECT_EQ(g.switchImageQualityMode(0), 1);
    EXPECT_EQ(+g.getPictureAdjust().contrast, 10000);
    EXPECT_EQ(g.switchImageQualityMode(2), 1);
    EXPECT_EQ(+g.getPictureAdjust().contrast, 9100);
    EXPECT_EQ(g.switchImageQualityMode(0), 1);
    EXPECT_EQ(g.switchImageQualityMode(1), 1);
    EXPECT_EQ(g.getBright(), 6000u);
    EXPECT_EQ(+g.getColorTemperatureInfo().colorTemp, 5500);
    g.setBright(6100);
    EXPECT_EQ(g.switchImageQualityMode(0), 1);
    EXPECT_EQ(g.getBright(), 10000u);
    EXPECT_EQ(+g.getColorTemperatureInfo().colorTemp, 6500);
    // The edit from 6000 to 6100 was made on the live setting. It reached this record only when
    // the group left mode 1.
    EXPECT_EQ(+g.getImageQualityModes().modes[1].bright, 6100) << "saved into mode 1's record";
    EXPECT_EQ(g.switchImageQualityMode(1), 1);
    EXPECT_EQ(g.getBright(), 6100u);
    // Switching to the mode already in use reports no change.
    EXPECT_EQ(g.switchImageQualityMode(1), 0);

    // Modes run from 0 to 4, so 5 is refused by both the plain setter and the switch.
    EXPECT_EQ(g.setImageQualityMode(5), 0);
    EXPECT_EQ(g.switchImageQualityMode(5), 0);
    EXPECT_EQ(g.resetImageQualityMode(2), 0) << "only the current mode resets";
    g.enableColorTemperature(1);
    // The reset restores mode 1's own default, 6000, not the saved 6100, and it also clears the
    // colour temperature switch enabled just before.
    EXPECT_EQ(g.resetImageQualityMode(1), 1);
    EXPECT_EQ(g.getBright(), 6000u);
    EXPECT_EQ(g.getColorTemperatureInfo().colorFlags & 1, 0);

    g.switchImageQualityMode(4);
    EXPECT_EQ(+g.getPictureAdjust().hue, 0xF400);
    EXPECT_EQ(g.getColorTemperatureInfo().colorFlags & 2, 2) << "better gray untouched";

    // The last argument chooses where the record comes from: true stores the one passed in, false
    // ignores it and captures the live settings. Mode 4 is current at this point, so mode 3's
    // record receives the live brightness 7000 and not the 1 in rec.
    tagSOGImageQualityParam rec{};
    rec.bright = 1;
    EXPECT_EQ(g.setImageQualityModeParam(5, rec, true), 0) << "five records only";
    EXPECT_EQ(g.setImageQualityModeParam(2, rec, true), 1);
    EXPECT_EQ(+g.getImageQualityModes().modes[2].bright, 1);
    g.setImageQualityModeParam(3, rec, false);
    EXPECT_EQ(+g.getImageQualityModes().modes[3].bright, 7000) << "filled from the current settings";
}

TEST_F(OutputGroupTest, ScreenControlRecords) {
    COutputGroup g(0, 1, 0);
    EXPECT_EQ(g.setSenderTestMode({1, 0}), 1);
    // The first field is already 1, so the change reported comes from the second field alone.
    EXPECT_EQ(g.setSenderTestMode({1, 1}), 1) << "measuring colour space alone counts";
    EXPECT_TRUE(g.isMeasuringColorSpace());

    SEnableTrimming t{};
    t.enable = 1;
    t.width = 64;
    EXPECT_EQ(g.setTrimming(t), 1);
    t.spare[0] = 9;
    EXPECT_EQ(g.setTrimming(t), 0) << "the two spare bytes are not used";
    STrimmingCrosshairCommand cross{};
    cross.crosshair.x = 5;
    EXPECT_EQ(g.setTrimmingCrosshair(cross), 1);
    cross.trimming.enable = 0;
    EXPECT_EQ(g.setTrimmingCrosshair(cross), 0) << "only the crosshair part counts";
    SCameraCorrect cam{};
    cam.bytes[14] = 1;
    EXPECT_EQ(g.setCameraCorrect(cam), 1);
    cam.spare[1] = 3;
    EXPECT_EQ(g.setCameraCorrect(cam), 0);

    // Ten floats are 40 bytes, but the group keeps 36, which is nine floats. The output array
    // starts zeroed, so out[9] staying 0 shows that the getter did not write past the ninth value.
    float gamut[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    g.setGamutCoefficients(gamut, sizeof(gamut));
    float out[10] = {};
    g.getGamutCoefficients(out, sizeof(out));
    EXPECT_EQ(out[8], 9.0f);
    EXPECT_EQ(out[9], 0.0f) << "only 36 bytes stored and handed out";
    // No check follows: the test asks only that a null source with a non-zero length does not
    // crash.
    g.setGamutCoefficients(nullptr, 36);
}
