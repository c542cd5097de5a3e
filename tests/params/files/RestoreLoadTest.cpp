// A backup package loaded into the running device: the whole model replaced,
// every parameter pushed, the OSD job waited for, a refused package pushing
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/CApplication.h"
#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputPortSimulator.h"
#include "device/COutputGroup.h"
#include "fpga/SetParamToFpga.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/CBaseSaveParam.h"
#include "params/files/CLoadAllParam.h"
#include "params/files/CSaveProcessorParamThread.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using zelvotest::LogCapture;

namespace {

std::string restoredDeviceName(CDeviceSimulatorHelper* helper) {
    return reinterpret_cast<const char*>(helper->getProcessorParam().getDeviceName());
}

void nameDevice(CDeviceSimulatorHelper* helper, const std::string& name) {
    uint8_t bytes[64] = {};
    name.copy(reinterpret_cast<char*>(bytes), 63);
    helper->getProcessorParam().setDeviceName(bytes);
}

class RestoreLoad : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        getApplication();  // the worker pool the OSD job runs on
        helper->initDefaultOutputGroups();
        nameDevice(helper, "Backed up");
        SSaveParamRequest request;
        request.kind = ESaveParamType_All;
        request.outputGroups = helper->getOutputGroupIndexes();
        package = CSaveAllParam(request, "").saveParam(true, 3);
        ASSERT_FALSE(package.empty());
        nameDevice(helper, "Changed since");
        setParamToFpgaObserverForTesting([this](const std::set<EFpgaParamType>& types,
                                                const std::vector<COutputGroup*>&) {
            std::lock_guard<std::mutex> lock(pushMutex);
            pushes.push_back(types);
        });
    }
    void TearDown() override {
        setParamToFpgaObserverForTesting(nullptr);
        ChassisTest::TearDown();
    }

    // Runs the load without the model lock, as the backup thread does.
    bool restore(const std::string& file, const std::string& dir) {
        CSaveProcessorParamThread save;
        CLoadAllParam loader;
        loader.setSaveThread(&save);
        loader.setImportMode(false);
        modelHold.unlock();
        const bool result = loader.backUpLoadParam(file, CConfigure().getTmpDir(), dir);
        modelHold.lock();
        return result;
    }

    std::string package;
    std::mutex pushMutex;
    std::vector<std::set<EFpgaParamType>> pushes;
};

TEST_F(RestoreLoad, PushesEverythingButTheLeftOutCodesThenTheOsdJobThenTheBackgroundSwitch) {
    for (uint8_t dual : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(dual));
        pushes.clear();
        helper->getProcessorParam().setDualDeviceBackup(dual);
        LogCapture log;
        ASSERT_TRUE(restore(std::filesystem::path(package).filename().string(), zelvo::getParentPath(package))) << log.text();
        EXPECT_EQ(restoredDeviceName(helper), "Backed up");
        EXPECT_EQ(helper->getProcessorParam().getDualDeviceBackup(), dual) << "the switch survives the load";

        std::set<EFpgaParamType> expected = getAllParamTypes();
        for (int code : {0x25, 0x27, 0x46}) expected.erase(EFpgaParamType(code));
        if (dual) expected.erase(EFpgaParamType(1)), expected.erase(EFpgaParamType(2));
        ASSERT_EQ(pushes.size(), 2u);
        EXPECT_EQ(pushes[0], expected);
        EXPECT_EQ(pushes[1], (std::set<EFpgaParamType>{EFpgaParamType(0x48)}));

        const std::vector<std::string> order = {"backUpLoadParam end", "initOsd: init osd start",
                                                "initOsd: init osd end"};
        size_t at = 0;
        for (const std::string& line : log.texts())
            if (at < order.size() && line.find(order[at]) != std::string::npos) ++at;
        EXPECT_EQ(at, order.size()) << log.text();
        EXPECT_TRUE(log.find("did not end within").empty()) << "the OSD job's end woke the waiter";
        nameDevice(helper, "Changed since");
    }
}

TEST_F(RestoreLoad, ARefusedPackageFallsBackAndPushesNothing) {
    const std::string dir = root.path() + "/import";
    zelvo::makeDirs(dir);
    zelvotest::writeFile(dir + "/backup.zip", "not a package");
    LogCapture log;
    EXPECT_FALSE(restore("backup.zip", dir));
    EXPECT_FALSE(log.find("backUpLoadParam failed", spdlog::level::err).empty());
    EXPECT_TRUE(pushes.empty());
}

TEST_F(RestoreLoad, InitOsdReturnsOnceTheJobEndedEvenWhenItEndedFirst) {
    modelHold.unlock();
    for (int i = 0; i < 5; ++i) {
        CLoadAllParam loader;
        LogCapture log;
        loader.initOsd();
        EXPECT_TRUE(log.find("did not end within").empty()) << "pass " << i;
        EXPECT_FALSE(log.find("init osd end").empty());
    }
    modelHold.lock();
}

}  // namespace

// A board that is out when a backup is restored takes the backup's settings:
// one the model holds (pulled) while out, one it holds none of (out since the
// start) through its document in the working tree, which its plug loads. A
// slot another board type took keeps no document of the one it replaced.
TEST_F(RestoreLoad, ABoardThatIsOutTakesTheBackupsSettings) {
    const auto addInputBoard = [&](uint16_t slot, uint8_t boardType) {
        auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(slot, slot, boardType, 0, 4, 1, 0, 0));
        board->setDisabled(0);
        board->addInputPort(0x10, 0, 0);
        return board;
    };
    const auto nameOf = [&](uint16_t slot) -> std::string {
        CInputPortSimulator* port = sim->getInputPort(slot, 0x18, 0, false);
        return port ? reinterpret_cast<const char*>(port->getVideoSource()->getVideoName()) : "(no board)";
    };
    const auto name = [&](uint16_t slot, const std::string& given) {
        uint8_t bytes[CVideoSource::kNameSize] = {};
        given.copy(reinterpret_cast<char*>(bytes), sizeof bytes - 1);
        sim->getInputPort(slot, 0x18, 0, false)->getVideoSource()->setVideoName(bytes);
    };
    SSaveParamRequest request;
    request.kind = ESaveParamType_All;
    request.outputGroups = helper->getOutputGroupIndexes();
    for (uint16_t slot : {16, 17, 18}) {
        addInputBoard(slot, 0x18);
        name(slot, "backed up");
        request.inputBoards.push_back({slot, 0x18});
    }
    const std::string backup = CSaveAllParam(request, "").saveParam(true, 4);
    ASSERT_FALSE(backup.empty());
    // Changed since, and saved: the working tree holds the new settings.
    for (uint16_t slot : {16, 17}) name(slot, "changed since");
    ASSERT_FALSE(CSaveAllParam(request, "").saveParam(true, 5).empty());
    const std::string tree = CConfigure().getTempSaveParamDir();
    zelvo::removeRegularFile(COpProcessorParamFile::findInputBoardParamFile(18, 0x18, tree));
    // 16 pulled; 17 out since the start; 18 holds a board of another type.
    sim->getInputBoard(16, 0x18, false)->setPlugged(sim->getInputBoard(16, 0x18, false)->getBoardSet(), 0);
    ASSERT_EQ(sim->getInputBoard(16, 0x18, true), nullptr);
    sim->removeSubBoard(17, 0x18);
    sim->removeSubBoard(18, 0x18);
    addInputBoard(18, 0x19);

    const std::string dir = zelvo::getParentPath(backup);
    ASSERT_TRUE(restore(backup.substr(dir.size() + 1), dir));
    EXPECT_EQ(nameOf(16), "backed up") << "the pulled board";
    EXPECT_EQ(COpProcessorParamFile::findInputBoardParamFile(18, 0x18, tree), "")
        << "the document of a board another type replaced";
    addInputBoard(17, 0x18);
    ASSERT_TRUE(CLoadInputBoardParam(tree, 17, 0x18).loadParam());
    EXPECT_EQ(nameOf(17), "backed up") << "the board out since the start, plugged";
}

// A screen's layer is judged against its input's capacity once the package's
// input boards are in: the backup's EDID of 4096 x 2160 at 60 Hz, with no
// signal, is over the layer's capacity 0, though the EDID the model held
// before the restore (1080p60) is not. The layer is shown no more, as a start
// on the backup judges it.
TEST_F(RestoreLoad, ALayerIsJudgedAgainstTheInputTheBackupBrings) {
    auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 0, 0));
    board->setDisabled(0);
    CVideoSource* input = board->addInputPort(0x22, 0, 0)->getVideoSource();
    const auto giveEdid = [&](uint16_t width, uint16_t height) {
        tagSOGEDIDInfo edid = input->getVideoEdid();
        edid.width = width;
        edid.height = height;
        edid.freq = 6000;
        input->setVideoEdid(edid);
    };
    COutputGroup* screen = helper->getOutputGroup(0);
    ASSERT_NE(screen, nullptr);
    // The first video layer, over the main input at capacity 0, shown.
    const auto firstVideoLayer = [](const COutputGroup& group) {
        const std::vector<tagSOGLayerInfo> layers = group.getOGLayers();
        const auto it = std::find_if(layers.begin(), layers.end(),
                                     [](const tagSOGLayerInfo& l) { return l.sourceType == kSourceVideo; });
        return it == layers.end() ? std::optional<tagSOGLayerInfo>() : std::optional<tagSOGLayerInfo>(*it);
    };
    std::optional<tagSOGLayerInfo> layer = firstVideoLayer(*screen);
    ASSERT_TRUE(layer.has_value());
    layer->boardSlot = 16;
    layer->boardType = 0x18;
    layer->videoType = 0x22;
    layer->videoIdx = 0;
    layer->layerCapacity = 0;
    layer->flags = kLayerSourcePresent;
    layer->stateBits = 0;
    screen->setOGLayer(layer->layerId, *layer, false);

    giveEdid(4096, 2160);
    SSaveParamRequest request;
    request.kind = ESaveParamType_All;
    request.outputGroups = helper->getOutputGroupIndexes();
    request.inputBoards.push_back({16, 0x18});
    const std::string backup = CSaveAllParam(request, "").saveParam(true, 4);
    ASSERT_FALSE(backup.empty());
    giveEdid(1920, 1080);

    const std::string dir = zelvo::getParentPath(backup);
    ASSERT_TRUE(restore(backup.substr(dir.size() + 1), dir));
    EXPECT_EQ(input->getVideoEdid().width, 4096) << "the backup's EDID";
    screen = helper->getOutputGroup(0);
    ASSERT_NE(screen, nullptr);
    layer = firstVideoLayer(*screen);
    ASSERT_TRUE(layer.has_value());
    EXPECT_EQ(layer->stateBits & 1, 1) << "the layer is over its input's capacity";
}

// With the dual-device backup switch set, a restore keeps the receiving-card
// layouts the device runs over the package's: the net ports' card tables, of
// a board in and of one pulled, and the screens' layout switches, which the
// push after it leaves out. The rest comes from the package all the same (a
// port's area). Without the switch the package's layouts come in too.
TEST_F(RestoreLoad, TheDualDeviceSwitchKeepsTheRunningReceivingCardLayouts) {
    applyStandardSlots();
    tagSBoardChangeRecord rec;
    SSaveParamRequest request;
    request.kind = ESaveParamType_All;
    request.outputGroups = helper->getOutputGroupIndexes();
    for (uint16_t slot : {25, 26}) {
        tagSBoardAnswer a = devtest::makeAnswer(slot, 0x84);  // two groups of two net ports
        a.set8(32, 2);
        a.set16(36, 1);
        a.set8(64, 2);
        sim->updateSubBoardSimulator(a, rec);
        request.outputBoards.push_back({slot, 0x84});
    }
    ASSERT_EQ(sim->getLedOutputBoardList(true).size(), 2u);
    const auto port = [&](uint16_t slot) { return sim->getLedOutputBoard(slot, 0x84, false)->getNetports().at(0); };
    // A row of `columns` cards of 128 x 128.
    const auto grid = [](uint16_t columns) {
        tagSSimpleLayoutParam g{};
        g.cardWidth = g.cardHeight = 128;
        g.columns = columns;
        g.rows = 1;
        return g;
    };
    const auto cardsOf = [](const tagSRcvCardLayout& l) {
        return std::vector<uint8_t>(l.entries, l.entries + sizeof l.entries);
    };
    tagSRcvCardLayout backedUp{}, running{};
    CNetportSimulator::calSimpleLayout(grid(1), backedUp);
    CNetportSimulator::calSimpleLayout(grid(3), running);
    const auto arrange = [&](uint16_t columns, uint32_t width, uint8_t layoutSwitch) {
        for (uint16_t slot : {25, 26}) {
            port(slot)->setSimpleLayout(grid(columns));
            port(slot)->setNetportArea(tagSNetportArea{10, 20, width, 400, 0});
        }
        helper->getOutputGroup(0)->enableLayout(layoutSwitch);
    };
    arrange(1, 300, 0);
    const std::string backup = CSaveAllParam(request, "").saveParam(true, 4);
    ASSERT_FALSE(backup.empty());
    const std::string dir = zelvo::getParentPath(backup);
    CBaseBoard* pulled = sim->getLedOutputBoard(26, 0x84, false);
    pulled->setPlugged(pulled->getBoardSet(), 0);
    ASSERT_EQ(sim->getLedOutputBoard(26, 0x84, true), nullptr);

    for (uint8_t dual : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(dual ? "switch set" : "switch off");
        arrange(3, 500, 1);
        helper->getProcessorParam().setDualDeviceBackup(dual);
        ASSERT_TRUE(restore(backup.substr(dir.size() + 1), dir));
        const tagSRcvCardLayout& expected = dual ? running : backedUp;
        for (uint16_t slot : {25, 26}) {
            SCOPED_TRACE(slot == 25 ? "board in" : "board pulled");
            EXPECT_EQ(port(slot)->getComplexLayout().rcvCardCnt, expected.rcvCardCnt);
            EXPECT_EQ(cardsOf(port(slot)->getComplexLayout()), cardsOf(expected));
            EXPECT_EQ(port(slot)->getNetportArea().width, 300u) << "the package's area";
        }
        ASSERT_NE(helper->getOutputGroup(0), nullptr);
        EXPECT_EQ(helper->getOutputGroup(0)->isLayoutEnabled(), dual != 0) << "the screen's layout switch";
    }
}
