// The status steps driven by the emulated chassis' board and status reports
// through the device's road (emulated FPGA, SIGIO, SPI read, FPGA parser): what each reported change does
// to the model, which FPGA parameter types it pushes and in which order the
// steps act, and that an unchanged report does nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/CApplication.h"
#include "core/CBaseEvent.h"
#include "core/CSpi.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/ModelServices.h"
#include "service/ModelServicesImpl.h"
#include "platform/EmulatedChassis.h"
#include "platform/EmulatedFpga.h"
#include "protocol/CFpgaToArmFrame0a.h"
#include "protocol/CFtaParser.h"
#include "tests/support/InterruptLoop.h"
#include "tests/support/ModelCallRecorder.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

using zelvotest::Calls;
using zelvotest::hexList;

// Besides the recorded pushes and uploads ("push 0,f -> 0", "device 10cb"):
// auto brightness ("bright 3201") and fans ("fans 80").
class RecordingOutput : public zelvotest::ModelCallRecorder<ModelServicesImpl> {
public:
    void publishBoardChange() override {}
    void sendAutoBright(uint16_t value) override { calls.push_back("bright " + hexList({value})); }
    void setFanPwm() override {
        calls.push_back("fans " +
                        std::to_string(CDeviceSimulatorHelper::getInstance()->getProcessorParam().getFanSpeed()));
    }
    // Plugged boards load no saved parameters here; the loads are noted
    // ("load input 10,18").
    void loadInputBoardParam(uint16_t slot, uint8_t boardType) override {
        calls.push_back("load input " + hexList({slot, boardType}));
    }
    void loadOutputBoardParam(uint16_t slot, uint8_t boardType) override {
        calls.push_back("load output " + hexList({slot, boardType}));
    }
    void loadPreviewBoardParam() override {}
    void uploadOutputGroupPresetScenes(uint8_t) override {}
    void pauseCyclicPresets() override {}
    void refreshCyclicPresets() override {}
};

constexpr uint16_t kInputSlot = 16;
constexpr uint8_t kInputBoardType = 0x18;
constexpr uint8_t kHdmi = 0x22;

class StatusStepsReportTest : public ::testing::Test {
protected:
    // The test plays the parser's part, which holds the model lock; it lets
    // go (modelHold.unlock()) only while other threads use the model.
    zelvo::ModelUniqueLock modelHold{zelvo::modelMutex()};
    void SetUp() override {
        CDeviceSimulator::resetInstanceForTesting();
        CFpgaToArmFrame0a::resetForTesting();
        CFpgaToArmFrame0a::setClockForTesting([this] { return m_now; });
        CFpgaToArmFrame0a::setEventPosterForTesting([](const std::shared_ptr<CBaseEvent>&) { return true; });
        m_previous = setModelServices(&output);
        // Reports take the device's road: the emulated FPGA raises SIGIO, the
        // SPI link reads them and the frame dispatcher hands them to the
        // FPGA parser.
        getApplication();
        platform::EmulatedFpga::instance().reset();
        CFtaParser::releaseInstance();
        m_spi = std::make_unique<CSpi>();
        m_loop = std::make_unique<zelvotest::InterruptLoop>(*m_spi);
        helper = CDeviceSimulatorHelper::getInstance();

        // Two HDMI inputs with a 1080p60 signal; nothing else differs from
        // the default chassis.
        chassis = platform::defaultChassisDescription();
        auto& ports = chassis["mainBoard"]["inputBoard"]["ports"];
        ports.push_back(ports[0]);
        ports[1]["index"] = 1;

        // Boards plug, the power-on load is posted, start-up pushed the
        // parameters: from now on every report runs the status steps.
        report();
        m_now += 8s;
        report();
        ASSERT_TRUE(CFpgaToArmFrame0a::isPowerOnLoadPosted());
        helper->setParamPushedToFpga(true);
        board = CDeviceSimulator::getInstance()->getInputBoard(kInputSlot, kInputBoardType, true);
        ASSERT_NE(board, nullptr);
        ASSERT_EQ(board->getInputPorts().size(), 2u);

        // Group 0 shows the first input on one layer and takes its vsync from it.
        group = helper->getOutputGroup(0);
        if (!group) group = helper->addOutputGroup(0, 1, 0);
        tagSOGLayerInfo layer{};
        layer.layerId = 1;
        layer.boardSlot = kInputSlot;
        layer.boardType = kInputBoardType;
        layer.videoType = kHdmi;
        layer.videoIdx = 0;
        layer.flags = 0x08;
        layer.width = 1920;
        layer.height = 1080;
        group->setOGLayers({layer});
        group->setVsyncSrc(0);
        group->setVsyncSourceVideo(video(0));
        helper->getProcessorParam().setAudioSource(1, video(0));
        report();  // first sight of everything
        output.take();
    }
    void TearDown() override {
        m_loop.reset();
        m_spi.reset();
        CFtaParser::releaseInstance();
        platform::EmulatedFpga::instance().reset();
        setModelServices(m_previous);
        CFpgaToArmFrame0a::setClockForTesting(nullptr);
        CFpgaToArmFrame0a::setEventPosterForTesting(nullptr);
        CFpgaToArmFrame0a::resetForTesting();
        CDeviceSimulator::resetInstanceForTesting();
    }

    // One complete report of the chassis as it is described now.
    void report() {
        m_now += 100ms;
        auto& fpga = platform::EmulatedFpga::instance();
        const auto parts = platform::buildStatusReport(chassis, {}, fpgaLayers);
        const uint64_t read = fpga.reportsRead() + parts.size();
        for (const auto& part : parts) fpga.deliverReport(part);
        ASSERT_TRUE(m_loop->runUntil([&] { return fpga.reportsRead() >= read; }, 30s)) << "the report was not read";
    }
    tagSVideoId video(uint8_t port) const {
        return {kInputSlot, kInputBoardType, board ? board->getBoardIdx() : uint8_t(0), kHdmi, port};
    }
    nlohmann::json& port(size_t i) { return chassis["mainBoard"]["inputBoard"]["ports"][i]; }
    const tagSSignalInfo signal(uint8_t i) const {
        return board->getInputPort(i)->getVideoSource()->getSignalInfo();
    }
    // Inputs 0 and 1 as the one enabled hot-backup pair, hot backup on.
    void pairInputs() {
        CBasicData& basic = helper->getProcessorParam();
        for (const auto& p : basic.getInputHotBackupInfo().pairs) basic.deleteInputHotBackup(p.id);
        uint8_t id = 0;
        ASSERT_TRUE(basic.addInputHotBackup(id));
        basic.setInputHotBackupInfo(id, {id, 1, video(0), video(1)});
        basic.setInputHotBackupGlobalEnable(1);
    }
    // The FPGA shows `port` on layer 0 of group 0 (backup flag as given).
    void fpgaShows(uint8_t port, bool backup) {
        fpgaLayers[0] = {uint8_t(backup ? 3 : 1), board->getFpgaSlot(), board->getFpgaIndex(), kHdmi, port};
    }
    uint8_t layerInput() const { return group->getLayersBySourceType(0, true).at(0).videoIdx; }

    RecordingOutput output;
    CDeviceSimulatorHelper* helper = nullptr;
    CInputBoardSimulator* board = nullptr;
    COutputGroup* group = nullptr;
    nlohmann::json chassis;
    // The FPGA's layer records of the reports (the frames pushed here are
    // only recorded: no window reaches the emulated FPGA).
    platform::FpgaLayerRecords fpgaLayers{};

private:
    zelvotest::TempRoot m_root;
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::time_point{} + 1000h;
    IModelServices* m_previous = nullptr;
    std::unique_ptr<CSpi> m_spi;
    std::unique_ptr<zelvotest::InterruptLoop> m_loop;
};

}  // namespace

TEST_F(StatusStepsReportTest, AnUnchangedReportChangesNothingAndPushesNothing) {
    const auto layers = group->getOGLayers();
    for (int i = 0; i < 3; ++i) report();
    EXPECT_EQ(output.take(), Calls{});
    EXPECT_EQ(group->getOGLayers().size(), layers.size());
}

TEST_F(StatusStepsReportTest, TheVsyncInputLosingItsSignalMovesTheGroupsVsync) {
    port(0)["signal"] = false;
    report();
    EXPECT_FALSE(signal(0).hasSignal());
    // The windows follow the signal they widen within; then the vsync.
    EXPECT_EQ(output.take(), (Calls{"push e,32,40 -> 0", "push 0 -> 0", "device 10cb", "group 0: 55"}));

    port(1)["signal"] = false;  // not the vsync source, audio does not follow
    report();
    EXPECT_EQ(output.take(), Calls{"push e,32,40 -> 0"}) << "its windows only";

    port(0)["signal"] = true;
    report();
    EXPECT_TRUE(signal(0).hasSignal());
    const Calls calls = output.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "push 0 -> 0"), calls.end())
        << "signal back: " << testing::PrintToString(calls);
}

TEST_F(StatusStepsReportTest, AResolutionChangeGivesTheInputItsWholePicture) {
    port(0)["width"] = 1280;
    port(0)["height"] = 720;
    report();
    EXPECT_EQ(+signal(0).width, 1280);
    const tagSVideoClipInfo applied = board->getInputPort(0)->getVideoSource()->getAppliedVideoClip();
    EXPECT_EQ(+applied.x, 0);
    EXPECT_EQ(+applied.y, 0);
    EXPECT_EQ(+applied.width, 1280);
    EXPECT_EQ(+applied.height, 720);
    const Calls calls = output.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "push e,32,40 -> 0"), calls.end()) << testing::PrintToString(calls);
    report();
    EXPECT_EQ(output.take(), Calls{});
}

TEST_F(StatusStepsReportTest, TemperatureAndAutoBrightnessReachTheFansAndTheHosts) {
    struct Step {
        const char* key;
        nlohmann::json value;
        Calls calls;
    };
    const Step steps[] = {
        {"temperatureC", 80, {"fans 80"}},
        {"temperatureC", 95, {"fans 100"}},
        {"temperatureC", 95, {}},
        {"autoBright", 0x3201, {"bright 3201"}},
        {"autoBright", 0x3201, {}},
        {"autoBright", 0x4000, {"bright 4000"}},
    };
    for (const Step& s : steps) {
        chassis["mainBoard"][s.key] = s.value;
        report();
        EXPECT_EQ(output.take(), s.calls) << s.key << " " << s.value;
    }
}

TEST_F(StatusStepsReportTest, TheLayerFollowsTheFpgasSwitchToTheHotBackupPartner) {
    pairInputs();
    fpgaShows(0, false);
    report();
    output.take();

    fpgaShows(1, true);  // the FPGA switched layer 0 to the backup input
    report();
    EXPECT_EQ(layerInput(), 1);
    EXPECT_EQ(output.take(), (Calls{"push 0,e,f,17,1c,32,40 -> 0", "details 0", "device 10cb,3cb,71"}));
    report();
    EXPECT_EQ(output.take(), Calls{"push 1c -> 0"}) << "the HDR information of the input now shown";
    report();
    EXPECT_EQ(output.take(), Calls{});
}

// The FPGA's backup state of a layer outlives a rebuild of the layer sources
// (a layer command, a plug, a preset load...) that leaves the layer's input:
// no report tells the same state again. A change of it pushes the windows,
// the standby windows and their filter tables, which name the live and the
// standby input by it. With hot backup off the model wins, as at a start.
TEST_F(StatusStepsReportTest, TheFpgasBackupStateOfALayerOutlivesARebuildOfTheLayerSources) {
    pairInputs();
    fpgaShows(0, false);
    report();
    output.take();
    const auto backupState = [&] {
        uint8_t state = 255;
        helper->getLayerBackupState(CDeviceSimulatorHelper::layerSourceKey(0, 0), video(layerInput()), state);
        return +state;
    };

    fpgaShows(1, true);  // the FPGA switched layer 0 to the backup input
    report();
    ASSERT_EQ(layerInput(), 1);
    EXPECT_EQ(backupState(), 1);
    EXPECT_EQ(output.take(), (Calls{"push 0,e,f,17,1c,32,40 -> 0", "details 0", "device 10cb,3cb,71"}));
    report();
    output.take();  // the HDR information of the input now shown

    helper->updateLayerSourceCache();
    EXPECT_EQ(backupState(), 1) << "a rebuild forgot what the FPGA shows";
    report();
    EXPECT_EQ(backupState(), 1);
    EXPECT_EQ(output.take(), Calls{}) << "nothing changed on the FPGA";

    // The layer given its main input again by a host: the rebuild starts it
    // from 0, and the FPGA's next report switches it back with its state.
    tagSOGLayerInfo layer = group->getOGLayers().at(0);
    layer.videoIdx = 0;
    group->setOGLayers({layer});
    helper->updateLayerSourceCache();
    EXPECT_EQ(backupState(), 0);
    report();
    ASSERT_EQ(layerInput(), 1);
    EXPECT_EQ(backupState(), 1);
    EXPECT_EQ(output.take(), (Calls{"push 0,e,f,17,1c,32,40 -> 0", "details 0", "device 10cb,3cb,71"}));

    // The backup flag alone.
    fpgaShows(1, false);
    report();
    EXPECT_EQ(backupState(), 0);
    EXPECT_EQ(output.take(), (Calls{"push 0,e,f,32,40 -> 0", "details 0", "device 10cb,3cb,71"}));
    fpgaShows(1, true);
    report();
    EXPECT_EQ(backupState(), 1);
    EXPECT_EQ(output.take(), (Calls{"push 0,e,f,32,40 -> 0", "details 0", "device 10cb,3cb,71"}));

    helper->getProcessorParam().setInputHotBackupGlobalEnable(0);
    helper->updateLayerSourceCache();
    EXPECT_EQ(backupState(), 0) << "with hot backup off a rebuild keeps the FPGA's state";
    report();
    EXPECT_EQ(backupState(), 0);
    EXPECT_EQ(output.take(), Calls{});
}

TEST_F(StatusStepsReportTest, StepsActInTheirFixedOrderWithinOneReport) {
    pairInputs();
    fpgaShows(0, false);
    report();
    output.take();

    // One report with a switch by the FPGA, a lost vsync input, auto
    // brightness and a hotter main board.
    fpgaShows(1, true);
    port(0)["signal"] = false;
    chassis["mainBoard"]["autoBright"] = 0x2001;
    chassis["mainBoard"]["temperatureC"] = 60;
    report();
    EXPECT_EQ(output.take(), (Calls{"push 0,e,f,17,1c,32,40 -> 0", "details 0", "device 10cb,3cb,71",  // layer follows
                                    "push e,32,40 -> 0",                                        // windows
                                    "push 0 -> 0", "device 10cb", "group 0: 55",               // vsync
                                    "bright 2001", "fans 60"}));
}

TEST_F(StatusStepsReportTest, InDeviceModeOneTheServiceSwitchesWhenTheMainInputLosesItsSignal) {
    helper->getProcessorParam().setDeviceMode(1);
    pairInputs();
    report();
    output.take();

    port(0)["signal"] = false;
    report();
    EXPECT_EQ(layerInput(), 1);
    const Calls calls = output.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "push 0,f,32 -> 0"), calls.end()) << testing::PrintToString(calls);

    port(0)["signal"] = true;
    port(1)["signal"] = false;
    report();
    EXPECT_EQ(layerInput(), 0) << "back to the main input";
}

// While a firmware upgrade holds the status steps back, the reports' board
// changes wait for the first steps after it, each board as the last report
// left it: one pulled and plugged back loads its saved parameters once, one
// plugged back and pulled again loads nothing.
TEST_F(StatusStepsReportTest, BoardChangesWhileTheStepsWaitAreTakenAsTheLastReportLeftThem) {
    const struct Case {
        const char* what;
        std::vector<bool> present;  // the main board in each report of the upgrade
        int loads;                  // of the input section
    } cases[] = {{"pulled and plugged back", {false, true}, 1},
                 {"pulled, plugged back and pulled", {false, true, false}, 0},
                 {"pulled", {false}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chassis["mainBoard"]["present"] = true;
        report();
        helper->setWorkBusy(DeviceWork_FirmwareUpgrade, true);
        output.take();
        for (bool present : c.present) {
            chassis["mainBoard"]["present"] = present;
            report();
        }
        EXPECT_EQ(output.take(), Calls{}) << "the steps ran during the upgrade";
        helper->setWorkBusy(DeviceWork_FirmwareUpgrade, false);
        report();
        const Calls calls = output.take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "load input 10,18"), c.loads)
            << ::testing::PrintToString(calls);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "load output 18,9a"), c.loads)
            << ::testing::PrintToString(calls);
    }
}
