// The power-on job: the whole job through the worker pool with a host on the
// TCP port, and its model steps (PGM/PVW inputs, microcontroller notices,
// HTTP API and monitoring switch) case by case.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/CApplication.h"
#include "core/CBaseEvent.h"
#include "core/CEventCreator.h"
#include "service/CParamInitWorker.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/CVideoSource.h"
#include "core/OutputLinks.h"
#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorManager.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "platform/EmulatedFpga.h"
#include "platform/LinkStandIn.h"
#include "platform/ShellRunner.h"
#include "protocol/CArmToHostAnswer.h"
#include "tests/protocol/HostFrames.h"
#include "monitor/CTimer1s.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr uint16_t kLateBlock = 0x61;   // the network block: served only once the device is ready
constexpr uint16_t kEarlyBlock = 0x60;  // low byte 0x60: served before
constexpr size_t kLateFrame = 168;
constexpr size_t kEarlyFrame = 308;

Bytes blockRead(uint16_t code) {
    Bytes payload(18, 0);
    payload[6] = static_cast<uint8_t>(code);
    payload[7] = static_cast<uint8_t>(code >> 8);
    hostframes::Header h;
    h.mainType = 0x0001;
    h.subCmd = 0x00;
    h.flags = 0x00;
    h.checksum = false;
    return hostframes::frame(h, payload);
}

// Tells when its events finished.
class FinishedEvents : public CEventCreator {
public:
    ~FinishedEvents() override { detachEvents(); }
    void onEventFinished(const std::shared_ptr<CBaseEvent>&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_finished;
        m_cond.notify_all();
    }
    bool waitFor(int count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return m_finished >= count; });
    }

private:
    int m_finished = 0;
};

size_t indexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
}

}  // namespace

// A fresh root: defaults, bridge and tuning recorded, parameters pushed, the
// device ready, and the block read held back until then.
TEST(ParamInitWorker, PowerOnJobMakesTheDeviceReady) {
    zelvotest::TempRoot root;
    // The hardware monitor's sources: 45 degrees, 1.8 GHz, 2.86 of 7.62 GiB.
    zelvotest::writeFile(root.at("/sys/devices/virtual/thermal/thermal_zone0/temp"), "45000\n");
    zelvotest::writeFile(root.at("/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq"), "1800000\n");
    zelvotest::writeFile(root.at("/proc/meminfo"), "MemTotal: 8000000 kB\nMemFree: 5000000 kB\n");
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();
    auto loop = std::make_unique<zelvotest::MainLoopThread>();
    zelvotest::TcpHostClient host(loop->tcpPort());
    ASSERT_TRUE(host.connected());
    CDeviceSimulatorHelper* helper = nullptr;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper = CDeviceSimulatorHelper::getInstance();
    }

    ASSERT_TRUE(host.send(blockRead(kLateBlock)));
    EXPECT_TRUE(host.receiveFor(300ms).empty()) << "no answer before the device is ready";
    ASSERT_TRUE(host.send(blockRead(kEarlyBlock)));
    EXPECT_EQ(host.receive(kEarlyFrame).size(), kEarlyFrame) << "low byte 0x60 is served before";

    // The room for a manual backup a host may ask for the moment the device
    // is ready: measured by then, not refused as none.
    std::atomic<uint64_t> backupRoomAtReady{0};
    CHardwareMonitor* monitor = &helper->getHardwareMonitor();
    zelvotest::LogCapture log(spdlog::level::info);
    log.onLine("setDeviceParamReady ready", [&] { backupRoomAtReady = monitor->getBackupStorageSize(); });
    const uint64_t framesBefore = platform::EmulatedFpga::instance().framesWritten();
    FinishedEvents finished;
    auto event = std::make_shared<CBaseEvent>();
    event->init(EWorkerEventType_ParamInit, &finished);
    ASSERT_TRUE(getWorkerManager()->run(event));
    ASSERT_TRUE(finished.waitFor(1, 120s));
    EXPECT_GT(backupRoomAtReady.load(), 0u) << "a backup asked for at once would be refused for no room";

    EXPECT_TRUE(helper->isDeviceParamReady());
    EXPECT_TRUE(helper->isParamPushedToFpga());
    // The moment the device is ready, what block 0x89 copies for a host that
    // reads it is what the sources read, never the monitor's start values
    // (1.00 GHz, 1.00 of 2.00 GiB) waiting for the first timer tick.
    {
        CHardwareMonitor& monitor = hardwareMonitor();
        EXPECT_EQ(monitor.getTempState(), 0x01u | 45000u << 8);
        const tagSSystemState system = monitor.getSystemState();
        EXPECT_EQ(system.cpuFreq, 180) << "1.8 GHz";
        EXPECT_EQ(system.memUsed, 286) << "1/100 GiB";
        EXPECT_EQ(system.memTotal, 762);
    }
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        EXPECT_EQ(helper->getOutputGroups().size(), 1u) << "the default output group";
    }
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) lines.push_back(l.text);
    const size_t failed = indexOf(lines, "process: load param faild, init default param!");
    const size_t usage = indexOf(lines, "updatePresetSceneResourceUsage: items=0x80000010, bUpdate=false");
    const size_t rcv = indexOf(lines, "rcvfile loadRcvFileInDevice ready");
    const size_t ready = indexOf(lines, "setDeviceParamReady ready");
    ASSERT_LT(ready, lines.size());
    EXPECT_LT(failed, usage);
    EXPECT_LT(usage, rcv);
    EXPECT_LT(rcv, ready);

    const auto commands = platform::recordedCommands();
    const std::vector<std::string> expected = {
        "ip link set br0 down",
        "ip link set br0 up",
        "sysctl -w net.ipv4.tcp_rmem=\"4096 87380 6291456\"",
        "sysctl -w net.ipv4.tcp_wmem=\"4096 16384 4194304\"",
        "sysctl -w net.core.rmem_max=2048000",
        "sysctl -w net.core.wmem_max=2048000",
        "sysctl -w net.core.rmem_default=2048000",
        "sysctl -w net.core.wmem_default=2048000",
        "sysctl -w net.ipv4.tcp_congestion_control=bbr",
    };
    EXPECT_TRUE(std::search(commands.begin(), commands.end(), expected.begin(), expected.end()) != commands.end());

    // The start-up flush (256 frames) and the screen enable reached the FPGA.
    const platform::EmulatedFpga& fpga = platform::EmulatedFpga::instance();
    EXPECT_TRUE(zelvotest::waitUntilBeatingWhileProgressing(
        [&] { return fpga.framesWritten() >= framesBefore + 256 + 3; }, [&] { return fpga.framesWritten(); }, {}, 30s))
        << fpga.framesWritten();

    // The defaults wait in the save queue (nothing saved them before).
    CSaveProcessorParamThread* save = getThreadManager()->getSaveParamThread();
    ASSERT_NE(save, nullptr);
    EXPECT_GE(save->pendingRequests(), 1u);

    ASSERT_TRUE(host.send(blockRead(kLateBlock)));
    EXPECT_EQ(host.receive(kLateFrame).size(), kLateFrame) << "served once ready";

    // The run's threads and the one-second timer the job started keep parts
    // of the model past its lock (the service never drops its model): they
    // end before the model is reset under them. A later run starts the
    // threads again.
    host.close();
    loop.reset();
    getThreadManager()->stopAllThreads();
    CTimer1s::getInstance()->stop();
    CDeviceSimulator::resetInstanceForTesting();
}

class PowerOnStepsTest : public ::testing::Test {
protected:
    // The steps run on the start-up job's thread under the model lock; here
    // the test thread holds it.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    void SetUp() override {
        getApplication();
        CDeviceSimulator::resetInstanceForTesting();
        sim = CDeviceSimulator::getInstance();
    }
    void TearDown() override { CDeviceSimulator::resetInstanceForTesting(); }

    zelvotest::TempRoot root;
    CDeviceSimulator* sim = nullptr;
};

TEST_F(PowerOnStepsTest, PgmAndPvwInputsOnlyOnAUsableMixedVideoBoardInSlot16) {
    struct Case {
        const char* name;
        uint16_t slot;
        uint8_t boardType;
        bool disabled;
        bool expectPorts;
        bool otherPortAt4 = false;  // a video port of another type already holds index 4
    } cases[] = {
        {"mixed board in slot 16", 16, 0x18, false, true},
        {"disabled mixed board", 16, 0x18, true, false},
        {"mixed board elsewhere", 17, 0x18, false, false},
        {"other input board in slot 16", 16, 0x10, false, false},
        {"port 4 of another type", 16, 0x18, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDeviceSimulator::resetInstanceForTesting();
        sim = CDeviceSimulator::getInstance();
        zelvo::ModelLock lock(zelvo::modelMutex());
        CSubBoardSimulator* board = sim->createSubBoard(c.slot, c.slot, c.boardType, 0, 4, 1, 0, 0);
        ASSERT_NE(board, nullptr);
        board->setDisabled(c.disabled ? 1 : 0);
        auto* input = dynamic_cast<CInputBoardSimulator*>(board);
        ASSERT_NE(input, nullptr);
        if (c.otherPortAt4) input->addInputPort(0x22, 4, 5);
        const size_t portsBefore = input->getInputPorts().size();

        CParamInitWorker::createPgmPvwSignal();
        CParamInitWorker::createPgmPvwSignal();  // never a second pair
        if (!c.expectPorts) {
            EXPECT_EQ(input->getInputPorts().size(), portsBefore);
            continue;
        }
        CInputPortSimulator* pgm = input->getInputPort(4);
        CInputPortSimulator* pvw = input->getInputPort(5);
        ASSERT_NE(pgm, nullptr);
        ASSERT_NE(pvw, nullptr);
        EXPECT_EQ(input->getInputPorts().size(), std::max<size_t>(portsBefore + (c.otherPortAt4 ? 1 : 0), 2));
        if (c.otherPortAt4) {
            EXPECT_EQ(pgm->getPortType(), 0x22) << "not taken for PGM";
            EXPECT_FALSE(pgm->getVideoSource()->getSignalInfo().hasSignal());
        }
        for (CInputPortSimulator* port : {pgm, pvw}) {
            if (c.otherPortAt4 && port == pgm) continue;
            const tagSSignalInfo signal = port->getVideoSource()->getSignalInfo();
            EXPECT_TRUE(signal.hasSignal());
            EXPECT_EQ(+signal.width, 2048);
            EXPECT_EQ(+signal.height, 1080);
        }
    }
}

TEST_F(PowerOnStepsTest, NoticesGoOnlyToMicrocontrollersOfUnknownVersion) {
    struct Case {
        const char* name;
        bool frontVersionKnown;
        bool mainUsable;
        bool mainVersionKnown;
        uint64_t frontNotices;
        uint64_t mainNotices;
    } cases[] = {
        {"both unknown, main board usable", false, true, false, 1, 1},
        {"front panel known", true, true, false, 0, 1},
        {"main board not usable", false, false, false, 1, 0},
        {"both known", true, true, true, 0, 0},
    };
    platform::LinkStandIn& front = OutputLinks::standIn(EOutputLink::FrontPanel);
    platform::LinkStandIn& cascade = OutputLinks::standIn(EOutputLink::McuCascade);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDeviceSimulator::resetInstanceForTesting();
        sim = CDeviceSimulator::getInstance();
        tagSChipVersionInfo mcu{};
        mcu.chipType = 2;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            if (c.frontVersionKnown) {
                mcu.chipIdx = 1;
                sim->getFrontPanel(false)->updateChipVersion(mcu);
            }
            CMainBoardSimulator* main = sim->getMainBoard(false);
            main->updateBoardInfo(0xF0, 0xF0, 1, c.mainUsable ? 1 : 0);
            if (c.mainVersionKnown) {
                mcu.chipIdx = 0;
                main->updateChipVersion(mcu);
            }
        }
        const uint64_t frontBefore = front.frames();
        const uint64_t cascadeBefore = cascade.frames();
        zelvotest::LogCapture log(spdlog::level::info);
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            CParamInitWorker::sendMcuNotices();
        }
        // Logged as it is handed on (a second within the second is held
        // back); the output thread writes it soon after.
        EXPECT_EQ(log.contains("mcu version info change, send ack"), c.frontNotices + c.mainNotices > 0);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((front.frames() < frontBefore + c.frontNotices || cascade.frames() < cascadeBefore + c.mainNotices) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(front.frames(), frontBefore + c.frontNotices);
        EXPECT_EQ(cascade.frames(), cascadeBefore + c.mainNotices);
    }
}

TEST_F(PowerOnStepsTest, MonitoringIsSwitchedOnUnlessTheDeviceModeIs2) {
    auto* monitor = dynamic_cast<MonitorManager*>(getMonitorManager());
    ASSERT_NE(monitor, nullptr);
    MonitorDataCaptureManager* capture = monitor->getCaptureManager();
    // A power-on run earlier in this process may have switched it on.
    monitor->monitorSwitchFun(MonitorMessage::monitorSwitchOff());
    zelvotest::LogCapture log(spdlog::level::info);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setDeviceMode(2);
    }
    CParamInitWorker::addHttpApiInterface();
    EXPECT_FALSE(log.contains("monitorSwitchFun"));
    EXPECT_FALSE(capture->isCaptureRunning(MonitorDataCaptureManager::kRecvCaptureThread));

    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().setDeviceMode(1);
    }
    CParamInitWorker::addHttpApiInterface();
    EXPECT_EQ(log.count("monitorSwitchFun switch flag: 1 enableCaptureRecv: 1 enableCaptureDevice: 1 "
                        "enableCaputreBoard: 0"),
              1u);
    EXPECT_TRUE(capture->isCaptureRunning(MonitorDataCaptureManager::kRecvCaptureThread));
    EXPECT_TRUE(capture->isCaptureRunning(MonitorDataCaptureManager::kDeviceCaptureThread));
    monitor->monitorSwitchFun(MonitorMessage::monitorSwitchOff());
}
