// The host road against the real device model: the firmware-upgrade busy
// flag, the cascade link bit of the status word and the last-requester record.
#include <gtest/gtest.h>

#include "core/CLibevent.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "protocol/HostGroupFrames.h"
#include "protocol/CClassRegistry.h"
#include "protocol/CHtaParser.h"
#include "tests/protocol/HostFrames.h"
#include "tests/protocol/RecordingCommand.h"
#include "tests/support/FrameClassOverride.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace hostframes;

namespace {

// RecordingCommand without the fake model: the device model answers.
class DeviceModelRoad : public testing::Test {
protected:
    // The test reads and sets the model as a handler does, under its lock.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    // The simulator is a singleton, so flags and link states set by one test would reach the next.
    // It is reset on both sides of each test.
    void SetUp() override { CDeviceSimulator::resetInstanceForTesting(); }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }
    // Sends one frame through the real parser and returns the command object that handled it. The
    // parser hands out the same object for later frames of the same class, so `calls` and `sent`
    // add up within a test. The raw pointer relies on the parser keeping that object alive.
    RecordingCommand* run(uint16_t mainType, uint8_t sub, Header h = {}) {
        h.mainType = mainType;
        h.subCmd = sub;
        auto w = wrap(frame(h), FrameChannelType_HTA_LAN, 0x33);
        CHtaParser::getInstance()->parse(w);
        return dynamic_cast<RecordingCommand*>(CHtaParser::getInstance()->getFrame(w).get());
    }
    CDeviceSimulatorHelper& helper() { return *CDeviceSimulatorHelper::getInstance(); }

    zelvotest::TempRoot root;
    // The names spell main type and sub-command in hex: 0x04aa with sub-command 0x01 becomes
    // "04aa01". A test that runs another command has to add its name here, or run() will not get a
    // RecordingCommand back.
    zelvotest::FrameClassOverride classes{{"CHostToArmFrame04aa01", &zelvo::detail::createObject<RecordingCommand>},
                                          {"CHostToArmFrame040101", &zelvo::detail::createObject<RecordingCommand>},
                                          {"CHostToArmFrame00aa00", &zelvo::detail::createObject<RecordingCommand>},
                                          {"CHostToArmFrame10ab01", &zelvo::detail::createObject<RecordingCommand>}};
};

}  // namespace

TEST_F(DeviceModelRoad, UpgradeBusyFlagRefusesSettingCommandsOnly) {
    helper().setWorkBusy(DeviceWork_FirmwareUpgrade, true);
    const auto refused = [&](uint16_t mainType, uint8_t sub) {
        zelvotest::LogCapture log;
        const bool ran = run(mainType, sub)->calls > 0;
        // Exactly one of the two must hold: the handler ran, or the refusal was logged. The
        // capture is new for each call, so an earlier refusal cannot satisfy a later check.
        EXPECT_NE(ran, log.contains("updateLocalProcess device is upgrading, can't set param!")) << std::hex << mainType;
        return !ran;
    };
    EXPECT_TRUE(refused(0x04aa, 0x01));
    EXPECT_TRUE(refused(0x10ab, 0x01));
    EXPECT_FALSE(refused(0x0401, 0x01)) << "low byte 1 passes in every group";
    EXPECT_FALSE(refused(0x00aa, 0x00)) << "group 0x00 passes";

    helper().setWorkBusy(DeviceWork_FirmwareUpgrade, false);
    // The count is 1, not 2, because the refused 0x04aa frame above never reached the handler.
    EXPECT_EQ(run(0x04aa, 0x01)->calls, 1);
}

TEST_F(DeviceModelRoad, ForwardGoesOutOnlyWhileTheCascadeLinkIsUp) {
    Header all;
    // Target 0xFFFF addresses all devices, so the frame is both handled here and meant for
    // forwarding. Only the link state decides whether the copy leaves.
    all.target = 0xFFFF;
    {
        zelvotest::LogCapture log;
        auto* command = run(0x04aa, 0x01, all);
        EXPECT_EQ(command->sent.size(), 1u) << "the answer only";
        EXPECT_TRUE(log.contains("NotLocalProcess No cascading devices."));
    }
    // Marks the cascade link as up in the status word of the real model; the same frame is then
    // sent again.
    helper().getProcessorParam().setUsbStatus(0, 1);
    auto* command = run(0x04aa, 0x01, all);
    ASSERT_EQ(command->sent.size(), 3u);  // first frame's answer, then answer and forwarded copy
    EXPECT_EQ(command->sent[2]->channelType, FrameChannelType_ATMMC_UART);

    // The record names the host that asked, with the 0x33 that run() passes to wrap(), not the
    // UART the copy went out on.
    const tagSLastRequester requester = helper().getLastRequester();
    EXPECT_EQ(requester.channelType, FrameChannelType_HTA_LAN);
    EXPECT_EQ(requester.connectionId, 0x33u);
}

TEST_F(DeviceModelRoad, DeferredParameterTypesAddUpWhileTheBatchIsOpen) {
    COutputGroup group(0, 1, 0);
    auto types = [](std::initializer_list<int> codes) {
        std::set<EFpgaParamType> s;
        for (int c : codes) s.insert(static_cast<EFpgaParamType>(c));
        return s;
    };
    group.setParamDeferred(true);
    // The two calls stand for two commands of one batch. The second must add its types to the
    // first one's, {1, 2} and {3} giving {1, 2, 3}; replacing them would leave only {3}.
    CHostToArmFrame10::setParamToFpgaOrDefer(group, types({1, 2}));
    CHostToArmFrame10::setParamToFpgaOrDefer(group, types({3}));
    EXPECT_EQ(group.takeDeferredParamTypes(), types({1, 2, 3})) << "no command of the batch is lost";

    // Not deferring: pushed at once, nothing kept for the batch end.
    group.setParamDeferred(false);
    CHostToArmFrame10::setParamToFpgaOrDefer(group, types({4}));
    // An empty set also shows that types 1, 2 and 3 did not stay behind after they were taken
    // above.
    EXPECT_TRUE(group.takeDeferredParamTypes().empty());
}
