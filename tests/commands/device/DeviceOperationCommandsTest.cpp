// Whole-device operations over real sockets: the readiness probe, the
// heartbeat over UDP, the factory reset with its background job.
#include <algorithm>
#include <string>

#include "commands/device/DeviceCommands.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "tests/commands/device/DeviceLoop.h"
#include "protocol/HostAnswerResult.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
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

// Holds the first 50 ms FPGA wait after arming (the EDID settling of a whole
// parameter push) until the test opens it; other sleeps pass.
class HeldFpgaWait : public ModelServicesImpl {
public:
    void sleepMillis(int64_t ms) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (ms != 50 || m_state != State::Armed) {
            lock.unlock();
            IModelServices::sleepMillis(ms);
            return;
        }
        m_state = State::Holding;
        m_cond.notify_all();
        m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_state == State::Open; });
    }
    bool waitUntilHolding() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_state == State::Holding; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = State::Open;
        m_cond.notify_all();
    }

private:
    enum class State { Armed, Holding, Open };
    std::mutex m_mutex;
    std::condition_variable m_cond;
    State m_state = State::Armed;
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
    EXPECT_EQ(udp.receive(60s), hexBytes("99 99 00 08 00 00 00 00"));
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
    exchange(command(0x001200, padded({1}, 16)));  // the login flag is not kept by this reset
    zelvotest::LogCapture log;
    exchange(command(0x005100, {0x01, 0, 0, 0}));  // keep the network only
    // A second reset while the job runs is refused, and its host is told busy.
    const Bytes second = hostframes::asking(0x005100, {0x1F, 0, 0, 0}, 0x5151);
    const Bytes answer = zelvotest::immediateAnswerTo(exchange(second), second);
    ASSERT_EQ(answer.size(), 36u) << "the refused reset is answered";
    EXPECT_EQ(answer[20], HostAnswer_Busy);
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

// A frame shorter than its header or its record would be read as zeros: for
// a reset, all options off (network included). Nothing is reset by such a frame.
TEST_F(DeviceOperationCommands, ShortFramesAndResetsWithoutTheirOptionsResetNothing) {
    exchange(command(0x001200, padded({1}, 16)));  // a reset would clear the login flag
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
        {"a header alone", command(0x005100), false, "0 payload bytes, its fields need 4: refused"},
        {"one option byte", command(0x005100, {0x01}), false, "1 payload bytes, its fields need 4: refused"},
        {"three of the four bytes", command(0x005100, {0x01, 0, 0}), false,
         "3 payload bytes, its fields need 4: refused"},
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
        // The 23-byte head of an operation that carries no data.
        exchange(command(0x000600, padded({0, 0, c.boardType, 0, 0, 0, c.kind}, 23)));
        EXPECT_TRUE(log.contains("CHostToArmFrame000600 start..."));
        EXPECT_EQ(log.contains("dealHostFlashCommand"), c.handedOn) << int(c.boardType) << "/" << int(c.kind);
    }
}

TEST_F(DeviceOperationCommands, AResetThatDropsTheNetworkRestoresTheBridgeLast) {
    exchange(command(0x001200, padded({1}, 16)));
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

// A reset waits on the FPGA during its parameter push. Other hosts are
// answered meanwhile; the resetting host's next command waits for the reset.
TEST_F(DeviceOperationCommands, AResetWaitingOnTheFpgaHoldsOnlyItsOwnHost) {
    exchange(command(0x001200, padded({1}, 16)));  // the login flag, which this reset clears
    const Bytes heartbeat = hexBytes("99 99 00 10 00 00 00 00 00 00 00 00 00 00 00 00");
    const Bytes heartbeatAnswer = hexBytes("99 99 00 08 00 00 00 00");
    HeldFpgaWait fpgaWait;
    // However the case ends, the reset job leaves the wait before it goes.
    struct Restore {
        HeldFpgaWait& wait;
        IModelServices* previous;
        ~Restore() {
            wait.open();
            zelvotest::waitUntil([] {
                zelvo::ModelLock lock(zelvo::modelMutex());
                return !CDeviceSimulatorHelper::getInstance()->isWorkBusy(6);
            });
            setModelServices(previous);
        }
    } restore{fpgaWait, setModelServices(&fpgaWait)};
    zelvotest::UdpHostClient resetting, other;
    ASSERT_TRUE(resetting.sendTo(loop.udpPort(), command(0x005100, {0x17, 0, 0, 0})));  // all kept but the account
    ASSERT_TRUE(fpgaWait.waitUntilHolding()) << "the reset never reached its FPGA wait";

    ASSERT_TRUE(resetting.sendTo(loop.udpPort(), heartbeat));
    // Sent after it to the same socket: once answered, the resetting host's heartbeat has been received.
    ASSERT_TRUE(other.sendTo(loop.udpPort(), heartbeat));
    EXPECT_EQ(other.receive(30s), heartbeatAnswer) << "a UDP host waits behind another host's reset";
    tcp.send(kNetworkStateRequest);
    EXPECT_EQ(tcp.receive(zelvotest::kNetworkStateAnswerSize, 30s).size(), zelvotest::kNetworkStateAnswerSize)
        << "a TCP host waits behind another host's reset";
    EXPECT_TRUE(resetting.receive(0ms).empty()) << "the resetting host's heartbeat overtook its reset";

    fpgaWait.open();
    EXPECT_EQ(resetting.receive(30s), heartbeatAnswer);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getDeviceLoginFlag(), 0);
    }
    // The reset's job ends before the next case may reset again.
    EXPECT_TRUE(zelvotest::waitUntil([] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return !CDeviceSimulatorHelper::getInstance()->isWorkBusy(6);
    })) << "the reset job did not end";
}
