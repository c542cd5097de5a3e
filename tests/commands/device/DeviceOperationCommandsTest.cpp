// Whole-device operations over real sockets: the readiness probe, the
// heartbeat over UDP, the factory reset with its background job.
#include <algorithm>
#include <string>

#include "commands/device/DeviceCommands.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "tests/commands/device/DeviceLoop.h"
#include "tests/support/LogCapture.h"

using namespace devicetest;
using namespace std::chrono_literals;
using zelvotest::hexBytes;

namespace {

class DeviceOperationCommands : public DeviceLoop {
protected:
    static void setReady(bool ready) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->setDeviceParamReady(ready);
    }
};

}  // namespace

TEST_F(DeviceOperationCommands, TheReadinessProbeIsAnsweredOnlyOnceTheDeviceIsReady) {
    const Bytes probe = hexBytes("02 00 00 10 00 00 00 00 00 04 00 9B 05 00 00 00");
    setReady(false);
    EXPECT_TRUE(exchange(probe).empty());
    setReady(true);
    Bytes expected = hexBytes("EF 00 00 24 00 00 00 9A 05 00 02 00 00");
    expected.resize(36, 0);
    EXPECT_EQ(exchange(probe), expected);
    setReady(false);
}

TEST_F(DeviceOperationCommands, TheHeartbeatIsAnsweredToItsUdpSender) {
    exchange(kNetworkStateRequest);  // the loop is up, with its UDP server
    zelvotest::UdpHostClient udp;
    ASSERT_TRUE(udp.sendTo(loop.udpPort(), hexBytes("99 99 00 10 00 00 00 00 00 00 00 00 00 00 00 00")));
    EXPECT_EQ(udp.receive(10s), hexBytes("99 99 00 08 00 00 00 00"));
}

TEST_F(DeviceOperationCommands, FactoryResetReportsItsStepsAndRefusesASecondReset) {
    struct Step {
        uint32_t state;
        bool allBoards;
        bool busy;
    };
    std::vector<Step> steps;
    std::vector<uint16_t> others;
    upload->setQueueObserverForTesting([&](const tagSUploadBlock& r) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        std::lock_guard<std::mutex> guard(mutex);
        if (r.isProtocolBlock && r.aProtocolBlock == 0x8a && r.processId == 6) {
            uint32_t state = 0;
            CDeviceSimulatorHelper* h = CDeviceSimulatorHelper::getInstance();
            h->getProcessorParam().getProcessState(6, state);
            steps.push_back({state, false, h->isWorkBusy(6)});
        } else if (!r.isProtocolBlock && r.allBoards) {
            if (!steps.empty()) steps.back().allBoards = true;
        } else if (r.isProtocolBlock && r.aProtocolBlock != 0x80) {
            others.push_back(r.aProtocolBlock);
        }
        cond.notify_all();
    });
    exchange(command(0x001200, {1}));  // the login flag is not kept by this reset
    zelvotest::LogCapture log;
    exchange(command(0x005100, {0x01, 0, 0, 0}));  // keep the network only
    exchange(command(0x005100, {0x1F, 0, 0, 0}));  // while the job runs
    EXPECT_TRUE(log.contains("The device is undergoing reset factory operations"));
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getDeviceLoginFlag(), 0);
    }

    {
        std::unique_lock<std::mutex> guard(mutex);
        ASSERT_TRUE(cond.wait_for(guard, 60s, [&] { return steps.size() >= 7; }));
    }
    // Whatever follows the last report (storage, caches, saves) has had time to run.
    std::this_thread::sleep_for(300ms);
    upload->setQueueObserverForTesting(nullptr);
    const std::vector<uint32_t> expected = {255, 255 | 2000u << 16, 255 | 4000u << 16, 255 | 5000u << 16,
                                            255 | 6000u << 16, 255 | 8000u << 16, 10000u << 16};
    std::vector<uint32_t> states;
    for (const Step& s : steps) states.push_back(s.state);
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(steps[5].allBoards);  // the boards go out with the 8000 step
    EXPECT_TRUE(steps[5].busy);
    EXPECT_FALSE(steps[6].busy) << "a host reading the final state may start the next reset";
    EXPECT_EQ(std::count(others.begin(), others.end(), uint16_t{0x61}), 0);  // the network was kept
    const auto shell = platform::recordedCommands();
    EXPECT_TRUE(std::any_of(shell.begin(), shell.end(),
                            [](const std::string& l) { return l.ends_with("web2_backup.sh' '-r' 'restoreall'"); }));
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_FALSE(CDeviceSimulatorHelper::getInstance()->isWorkBusy(6));
}

// A frame shorter than its header would be read as zeros: for a reset, all
// options off (network included). Nothing is reset by such a frame, nor by a
// reset whose option bytes are missing.
TEST_F(DeviceOperationCommands, ShortFramesAndResetsWithoutTheirOptionsResetNothing) {
    exchange(command(0x001200, {1}));  // a reset would clear the login flag
    Bytes longFlagOnly = command(0x005100);
    longFlagOnly[9] = 0x01;  // says 48 bytes of header, has 16
    hostframes::seal(longFlagOnly);
    struct Case {
        const char* name;
        Bytes frame;
        bool udp;
        const char* line;
    } cases[] = {
        {"20 bytes with the 48-byte header flag, over UDP",
         hexBytes("51 00 00 14 00 00 00 00 00 01 00 A5 00 20 00 00 1F 00 00 00"), true,
         "20 bytes, shorter than its 48-byte header: dropped"},
        {"16 bytes with the 48-byte header flag", longFlagOnly, false,
         "16 bytes, shorter than its 48-byte header: dropped"},
        {"a header alone", command(0x005100), false, "0 payload bytes, the 2 option bytes missing: nothing reset"},
        {"one option byte", command(0x005100, {0x01}), false,
         "1 payload bytes, the 2 option bytes missing: nothing reset"},
    };
    zelvotest::UdpHostClient udp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvotest::LogCapture log;
        if (c.udp)
            EXPECT_TRUE(zelvotest::exchange(udp, loop.udpPort(), c.frame).empty());
        else
            EXPECT_TRUE(exchange(c.frame).empty());
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_FALSE(log.contains("bSaveIp=")) << "the reset ran";
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getDeviceLoginFlag(), 1);
        EXPECT_FALSE(CDeviceSimulatorHelper::getInstance()->isWorkBusy(6)) << "no reset job";
    }
    const auto shell = platform::recordedCommands();
    EXPECT_TRUE(std::none_of(shell.begin(), shell.end(),
                             [](const std::string& l) { return l.find("web2_backup.sh") != std::string::npos; }));
}

TEST_F(DeviceOperationCommands, OnlyVirtualFlashPacketsOfTheMainBoardAreHandedOn) {
    zelvotest::LogCapture log;
    struct Case {
        uint8_t boardType, kind;
        bool handedOn;
    } cases[] = {{0xF0, 4, true}, {0xF0, 3, false}, {0x18, 4, false}};
    for (const Case& c : cases) {
        log.clear();
        // Shorter than the packet's fields: the rest reads as zeros.
        exchange(command(0x000600, {0, 0, c.boardType, 0, 0, 0, c.kind}));
        EXPECT_TRUE(log.contains("CHostToArmFrame000600 start..."));
        EXPECT_EQ(log.contains("dealHostFlashCommand"), c.handedOn) << int(c.boardType) << "/" << int(c.kind);
    }
}

TEST_F(DeviceOperationCommands, AResetThatDropsTheNetworkRestoresTheBridgeLast) {
    exchange(command(0x001200, {1}));
    uploadsSoFar();
    exchange(command(0x005100, {0x0A, 0, 0, 0}));  // keep layout and users, not the network
    ASSERT_TRUE(waitForUpload(0x61));
    const auto shell = platform::recordedCommands();
    EXPECT_TRUE(std::any_of(shell.begin(), shell.end(),
                            [](const std::string& l) { return l.ends_with("web2_backup.sh' '-r' 'keepuser_keepsplice'"); }));
    EXPECT_FALSE(bridgeCommands().empty());
    zelvo::ModelLock lock(zelvo::modelMutex());
    EXPECT_EQ(CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getDeviceLoginFlag(), 1);  // kept
    EXPECT_FALSE(CDeviceSimulatorHelper::getInstance()->isWorkBusy(6));
}
