// Where the FPGA keeps what a parameter frame writes (platform/FpgaParamAddress.h),
// checked against the builders themselves: every frame the builders make for
// different screens, planes, layers, ports or channels has an address of its
// own, and the same builders after the settings changed write the same
// addresses again. A later write replaces an earlier one only at the same
// address, so an address too coarse would lose a setting.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fpga/CanvasPreviewFrames.h"
#include "fpga/FrameTargets.h"
#include "fpga/HotBackupFrames.h"
#include "fpga/ModeFrames.h"
#include "fpga/PictureFrames.h"
#include "fpga/ScalerFrames.h"
#include "fpga/ScreenFrames.h"
#include "fpga/SubtitleFrames.h"
#include "fpga/TestFrames.h"
#include "fpga/TimingFrames.h"
#include "platform/FpgaParamAddress.h"
#include "tests/fpga/FrameTestFixture.h"

using namespace frametest;

namespace {

using Wrappers = std::vector<FrameWrapperPtr>;

class ParamAddress : public ChassisFrameTest {
protected:
    void SetUp() override {
        ChassisFrameTest::SetUp();
        basic().setActiveOutputBoardKind(0);
        for (uint8_t idx = 0; idx < 3; ++idx) groups.push_back(group(idx));
        // Freeze channels 0, 3 and 254.
        inputBoard(16, 0x18, {34, 32, 0x20});
        netportBoard(24, 4, groups[0]);
        for (uint8_t i = 0; i < 4; ++i) {
            tagSOGOutputPortArea area{};
            area.videoIdx = i;
            area.x = 100 * i;
            groups[0]->addOutputPortArea(area, false);
        }
    }

    // Every frame of the builders whose commands have an address, by builder.
    std::map<std::string, Wrappers> build() {
        const std::vector<COutputGroup*>& g = groups;
        std::map<std::string, Wrappers> built = {
            {"setVsync_ex", setVsync_ex()},
            {"setFadeInOut_ex", setFadeInOut_ex(g, 0)},
            {"setTrimming_ex", setTrimming_ex(g)},
            {"setCameraCorrect_ex", setCameraCorrect_ex(g)},
            {"setTestMode_ex", setTestMode_ex(g)},
            {"setTestModeRgb_ex", setTestModeRgb_ex(g)},
            {"setOGOutputBitWidth_ex", setOGOutputBitWidth_ex(g)},
            {"enableScreen_ex", enableScreen_ex(g)},
            {"setAlpha_ex", setAlpha_ex(g)},
            {"setFreezeScreen_ex", setFreezeScreen_ex(g, 0)},
            {"setVideoFreeze_ex", setVideoFreeze_ex(g)},
            {"setScalerParam_ex", setScalerParam_ex(g, false)},
            {"setHotBackupScalerParam_ex", setHotBackupScalerParam_ex(g, false)},
            {"setInputVideoHotBackup_ex", setInputVideoHotBackup_ex(g)},
            {"setInputVideoSplice_ex", setInputVideoSplice_ex(g)},
            {"setAuidoChoice_ex", setAuidoChoice_ex()},
            {"setAuidoVolume_ex", setAuidoVolume_ex()},
            {"setGamutConversionCoefficient_ex", setGamutConversionCoefficient_ex(g)},
            {"sendDualDeviceBackupInfo_ex", sendDualDeviceBackupInfo_ex(g)},
            {"setFreqMultParam_ex", setFreqMultParam_ex(g)},
            {"setFreqMultArea_ex", setFreqMultArea_ex(g, 255)},
            {"setZeroOrLowDelay_ex", setZeroOrLowDelay_ex(g)},
            {"setAddedDelayCnt_ex", setAddedDelayCnt_ex(g)},
            {"setPictureAdjust_ex", setPictureAdjust_ex(g)},
            {"setSubtitleParam_ex", setSubtitleParam_ex(g, 0, 0)},
            {"enableLayout_ex", enableLayout_ex(g, 1)},
            {"setLayout_ex", setLayout_ex(g, 0xFFFF, 0, nullptr, 0, true)},
            {"setNetportBright_ex", setNetportBright_ex()},
            {"setBackground_ex", setBackground_ex(g)},
            {"setPreviewInfo_ex", setPreviewInfo_ex()},
        };
        // The ones sent at once.
        const std::size_t before = links[EOutputLink::FpgaLan].count();
        setDeviceWorkingMode();
        setFiberWorkingMode();
        setAutoBright();
        setOGAutoBright(g);
        setGrayRangeExtend(kAllBoardsSlot, 0);
        // One frame each, one per group for setOGAutoBright, one per input
        // board for the grey range.
        EXPECT_TRUE(links[EOutputLink::FpgaLan].waitForCount(before + 3 + groups.size() + 1));
        const std::vector<outputtest::SentFrame> sent = links[EOutputLink::FpgaLan].sent();
        for (size_t i = before; i < sent.size(); ++i) built[sent[i].sfw->debug].push_back(sent[i].sfw);
        return built;
    }

    std::vector<COutputGroup*> groups;
};

}  // namespace

TEST_F(ParamAddress, EveryFrameTheBuildersMakeHasAnAddressOfItsOwn) {
    std::map<platform::FrameBytes, std::string> seen;
    for (const auto& [builder, frames] : build()) {
        EXPECT_FALSE(frames.empty()) << builder << " built nothing";
        for (const FrameWrapperPtr& sfw : frames) {
            const std::optional<platform::FrameBytes> address = platform::paramAddressOf(sfw->bytes());
            ASSERT_TRUE(address.has_value()) << builder << ": a frame without an address";
            const auto [it, fresh] = seen.emplace(*address, builder);
            EXPECT_TRUE(fresh) << builder << " writes where " << it->second << " writes";
        }
    }
}

TEST_F(ParamAddress, TheSameBuildersWriteTheSameAddressesAfterTheSettingsChanged) {
    const std::map<std::string, Wrappers> before = build();
    for (COutputGroup* g : groups) {
        g->setCanvasSize(3840, 2160);
        g->setTestModeRGB(1, 2, 3);
        g->setBitWidth(10);
        g->setFadeInOutTime(700);
        g->setBlackFadeTime(300);
        g->setLowDelayEnable(1);
        g->setAddedDelayCnt(4);
        g->setHue(1024);
        g->setBright(5000);
        g->setInputSignalBackup(1, {});
    }
    basic().setAudioVolume(30, 40);
    sim->getInputPort(16, 0x18, 1, true)->getVideoSource()->setGrayRangeExtend(1);
    const std::map<std::string, Wrappers> after = build();
    std::set<std::string> changedBy;
    for (const auto& [builder, frames] : before) {
        const Wrappers& again = after.at(builder);
        ASSERT_EQ(again.size(), frames.size()) << builder;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(platform::paramAddressOf(again[i]->bytes()), platform::paramAddressOf(frames[i]->bytes()))
                << builder << " frame " << i;
            const auto a = frames[i]->bytes();
            const auto b = again[i]->bytes();
            if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) changedBy.insert(builder);
        }
    }
    // Those whose settings changed wrote other values.
    for (const char* builder : {"setTrimming_ex", "setTestModeRgb_ex", "setOGOutputBitWidth_ex", "setFadeInOut_ex",
                                "enableScreen_ex", "setZeroOrLowDelay_ex", "setPictureAdjust_ex",
                                "setNetportBright_ex", "sendDualDeviceBackupInfo_ex", "setAuidoVolume_ex",
                                "setGrayRangeExtend", "setBackground_ex"})
        EXPECT_EQ(changedBy.count(builder), 1u) << builder << " wrote the same again";
}

// The grey range is one setting per input board, addressed by the board's
// FPGA slot, index and chip: a frame counting other inputs (a board plugged
// back with other ports, the start's inputs added) writes the same place.
// A board answering over the MCU video line gets the frame there, never on
// the raw Ethernet link. The link paces each slot on its own, so the boards'
// frames are told apart by their slots, not by the order they went in.
TEST_F(ParamAddress, AGreyRangeFrameWritesItsBoardsPlaceWhateverItsInputsCount) {
    CInputBoardSimulator* hdmi = inputBoard(17, Board_HDMIx4In, {0x20}, 0x0105);
    inputBoard(18, 0x26, {0x20, 0x20});
    const auto greyRange = [this] {
        const size_t lan = links[EOutputLink::FpgaLan].count();
        const size_t mcu = links[EOutputLink::McuVideo].count();
        setGrayRangeExtend(kAllBoardsSlot, 0);
        EXPECT_TRUE(links[EOutputLink::McuVideo].waitForCount(mcu + 1));
        EXPECT_TRUE(links[EOutputLink::FpgaLan].waitForCount(lan + 2));
        std::map<uint16_t, FrameWrapperPtr> bySlot;
        const std::vector<outputtest::SentFrame> sent = links[EOutputLink::FpgaLan].sent();
        for (size_t i = lan; i < sent.size(); ++i) {
            const auto [it, fresh] = bySlot.emplace(sent[i].sfw->slot, sent[i].sfw);
            EXPECT_TRUE(fresh) << "two frames for slot " << it->first;
        }
        return bySlot;
    };
    const std::map<uint16_t, FrameWrapperPtr> before = greyRange();
    ASSERT_EQ(before.size(), 2u) << "the board on the MCU video line sent over raw Ethernet";
    ASSERT_EQ(before.count(16), 1u);
    ASSERT_EQ(before.count(0x0105), 1u);
    const std::optional<platform::FrameBytes> main = platform::paramAddressOf(before.at(16)->bytes());
    const std::optional<platform::FrameBytes> other = platform::paramAddressOf(before.at(0x0105)->bytes());
    ASSERT_TRUE(main && other);
    EXPECT_NE(*main, *other) << "two boards share a place";

    hdmi->addInputPort(0x20, 1, 1);
    hdmi->getInputPorts().at(1)->getVideoSource()->setGrayRangeExtend(1);
    sim->getInputPort(16, 0x18, 0, true)->getVideoSource()->setGrayRangeExtend(1);
    const std::map<uint16_t, FrameWrapperPtr> after = greyRange();
    ASSERT_EQ(after.size(), 2u);
    for (const auto& [slot, frame] : before) {
        ASSERT_EQ(after.count(slot), 1u) << "slot " << slot;
        EXPECT_EQ(platform::paramAddressOf(after.at(slot)->bytes()), platform::paramAddressOf(frame->bytes()))
            << "slot " << slot;
        const auto a = frame->bytes();
        const auto b = after.at(slot)->bytes();
        EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "slot " << slot << " wrote the same again";
    }
    EXPECT_EQ(lanPayloadOf(after.at(16))[20], 3) << "the input count";
    EXPECT_EQ(lanPayloadOf(after.at(0x0105))[20], 2) << "the input count";
}

TEST(ParamAddressOf, FramesThatAreNotWholeParameterFramesHaveNone) {
    tagSFrame f;
    SParamFrameTarget target;
    initParamFrame(f, target, 0x34, 34);
    const FrameWrapperPtr vsync = sendSFrameWrapper_ex(f, "vsync");
    const auto bytes = vsync->bytes();
    ASSERT_TRUE(platform::paramAddressOf(bytes).has_value());
    // Cut short, one byte more, another length field, another first byte,
    // a command without an address, a batch frame.
    EXPECT_FALSE(platform::paramAddressOf(bytes.first(bytes.size() - 1)).has_value());
    platform::FrameBytes longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(platform::paramAddressOf(longer).has_value());
    platform::FrameBytes otherLength(bytes.begin(), bytes.end());
    otherLength[kLanFrameHeaderSize + 14] = 17;
    EXPECT_FALSE(platform::paramAddressOf(otherLength).has_value());
    platform::FrameBytes notParam(bytes.begin(), bytes.end());
    notParam[kLanFrameHeaderSize] = 2;
    EXPECT_FALSE(platform::paramAddressOf(notParam).has_value());
    initParamFrame(f, target, 0x21, 144);
    EXPECT_FALSE(platform::paramAddressOf(sendSFrameWrapper_ex(f, "port areas")->bytes()).has_value());
    const FrameWrapperPtr batch = setBatchStart_ex({nullptr}).at(0);
    EXPECT_FALSE(platform::paramAddressOf(batch->bytes()).has_value());
    EXPECT_TRUE(platform::isParamBatchFrame(batch->bytes()));
    setBatchEnd_ex({nullptr});
}
