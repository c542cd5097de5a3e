/*
 * Moves settings away from their defaults, runs a factory reset, an unfreeze of the inputs or a
 * bypass preparation, and checks what was put back and what was kept. The tests act through the
 * helper and read the result from the groups, boards and ports themselves. In
 * resetToFactoryDefault the second argument keeps the layout and the fourth keeps the account.
 * State has to be changed before the call, since a value still at its default would pass without
 * any reset.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "device/COutputBoardSimulator.h"
#include "device/COutputPortSimulator.h"
#include "device/CVideoSource.h"
#include "tests/device/PresetFixture.h"
#include "tests/support/LogCapture.h"

using namespace presettest;

TEST_F(PresetTest, FactoryResetReturnsGroupsAndPresetsToDefaults) {
    // An untouched group that supplies the default brightness, so the test does not hard-code it.
    COutputGroup fresh(0, 1, 1);
    group->setBright(1234);
    group->setOGLayers({videoLayer(10, 0, 0, 100, 100)});
    // Fills preset 1, so that finding it empty after the reset means something.
    group->replacePresetScene(1);
    uint16_t id = 0;
    group->newOGSceneGroup(id);
    group->resetBackgroundList();
    group->setBackgroundImageId(2, 77);
    presetServices.quickFiles.insert(0);

    helper->resetToFactoryDefault(false, false, false, true, false);

    EXPECT_EQ(group->getBright(), fresh.getBright());
    uint8_t empty = 0;
    // The return value says that the lookup worked and the answer is in the out parameter, which
    // starts at 0 so that the 1 must come from the call.
    ASSERT_EQ(group->isPresetSceneResourceNull(1, empty), 1);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(group->getPresetSceneCount(), 128u);
    EXPECT_EQ(group->getOGSceneGroups().size(), 1u);
    // The reset may leave layers of its own, so the check is for the absence of layer 10 and not
    // for an empty list.
    for (const auto& l : group->getOGLayers()) EXPECT_NE(+l.layerId, 10u) << "the user's layers are gone";
    EXPECT_EQ(group->getBackgroundIds(false).size(), 8u) << "a screen keeps its background slots";
    SOGImageInfo background;
    // Slot 2 held image 77. It can still be fetched after the reset, but without an image.
    ASSERT_EQ(group->getBackground(2, background), 1);
    EXPECT_TRUE(background.isEmpty()) << "emptied";
    EXPECT_EQ(group->getImageMasterSwitch(), 1);
    EXPECT_EQ(presetServices.quickFileDeletes, std::vector<uint8_t>{0}) << "quick file removed without keep layout";

    // Forgets the delete recorded by the first reset, so that the list shows just what the second
    // one does.
    presetServices.quickFileDeletes.clear();
    helper->resetToFactoryDefault(true, true, true, true, true);
    EXPECT_TRUE(presetServices.quickFileDeletes.empty()) << "kept with keep layout";
}

TEST_F(PresetTest, UnfreezeAllInputsListsOnlyBoardsThatWereFrozen) {
    // With nothing frozen the list is empty, which shows that the board found later is there
    // because of its frozen input.
    EXPECT_TRUE(helper->unfreezeAllInputs().empty());
    CInputBoardSimulator* board = sim->getInputBoard(16, 0x18, true);
    ASSERT_NE(board, nullptr);
    board->getInputPort(0)->getVideoSource()->setVideoFreeze(1);
    const auto boards = helper->unfreezeAllInputs();
    ASSERT_EQ(boards.size(), 1u);
    // The list holds pointers to the simulator's own boards, not copies.
    EXPECT_EQ(boards[0], board);
    EXPECT_EQ(board->getInputPort(0)->getVideoSource()->getVideoFreeze(), 0);
}

TEST_F(PresetTest, BypassEnterAndExitReshapeTheLayers) {
    // Bypass preparation works on master groups (canvas type 0).
    COutputGroup* master = helper->addOutputGroup(1, 1, 0);
    ASSERT_NE(master, nullptr);
    group = master;
    tagSOGLayerInfo a = videoLayer(1, 0, 0, 10, 10), b = videoLayer(2, 0, 0, 10, 10), c = videoLayer(3, 0, 0, 10, 10);
    // The layer goes in with neither bit and must come out with both 0x08 and 0x40, so the call
    // sets 0x08 as well as hiding it. Of the two bits, 0x40 is the one that tells hidden from
    // shown.
    b.flags = 0;
    c.flags = kLayerHidden;
    group->setOGLayers({a, b, c});
    helper->exitBypassModePretreated();
    const auto layers = group->getOGLayers();
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].flags & 0x48, 0x08) << "first shown";
    EXPECT_EQ(layers[1].flags & 0x48, 0x48) << "others hidden";
    EXPECT_EQ(layers[2].flags & 0x48, 0x48);

    group->enableFreqMult(1);
    helper->enterBypassModePretreated();
    EXPECT_EQ(group->getFreqMultInfo().enable, 0);
}

TEST_F(PresetTest, EnteringBypassClearsOsdsFrequencyMultiplicationAndSingleClips) {
    // Master group 1 shown on a double canvas with group 0.
    COutputGroup* master = helper->addOutputGroup(1, 1, 0);
    ASSERT_NE(master, nullptr);
    master->resetOsdList();
    master->setDoubleCanvasValid(1);
    // The link is set on the master, but the canvas mode is set on both groups, because entering
    // bypass must return both to 0.
    master->setDoubleCanvasMapCanvas(0);
    master->setDoubleCanvasCanvasMode(1);
    group->setDoubleCanvasCanvasMode(1);
    for (uint8_t id : {uint8_t(0), uint8_t(1), uint8_t(6)}) {
        COGOsdInfo osd;
        // Each OSD is read, changed and written back, so its other fields keep their values.
        ASSERT_EQ(master->getOsd(id, osd), 1);
        osd.flag = 0;
        osd.enable = 1;
        master->setOsd(id, osd);
    }
    // Two of the three ids are listed under 0 and one under 1. Without this check, empty lists
    // after the call would prove nothing.
    ASSERT_EQ(master->getEnabledOsdIds(0).size(), 2u);
    ASSERT_EQ(master->getEnabledOsdIds(1).size(), 1u);
    master->enableFreqMult(1);
    group->enableFreqMult(1);
    CVideoSource* video = sim->getInputBoard(16, 0x18, true)->getInputPort(0)->getVideoSource();
    video->setSingleClipSwitch(1);

    zelvotest::LogCapture log;
    helper->enterBypassModePretreated();
    EXPECT_TRUE(log.contains("enterBypassModePretreated"));
    EXPECT_TRUE(master->getEnabledOsdIds(0).empty());
    EXPECT_TRUE(master->getEnabledOsdIds(1).empty());
    EXPECT_EQ(master->getFreqMultInfo().enable, 0);
    EXPECT_EQ(group->getFreqMultInfo().enable, 0) << "the partner too";
    EXPECT_EQ(master->getDoubleCanvasInfo().canvasMode, 0);
    EXPECT_EQ(group->getDoubleCanvasInfo().canvasMode, 0);
    // The setter returns 0 when the value does not change, so it serves as the check that the
    // switch is already off.
    EXPECT_EQ(video->setSingleClipSwitch(0), 0) << "already switched off";
}

TEST_F(PresetTest, FactoryResetRestoresInputsAndKeepsTheAccountOnlyWhenAsked) {
    CVideoSource* video = sim->getInputBoard(16, 0x18, true)->getInputPort(0)->getVideoSource();
    const uint16_t defaultBright = video->getVideoBright();
    video->setVideoBright(static_cast<uint16_t>(defaultBright + 7));
    CDeviceSecurityInfo& security = helper->getDeviceSecurityInfo();
    // A copy by value, taken before the account is changed, to compare with after the second
    // reset.
    const tagSAccountInfo defaults = security.getAccountInfo();
    // The rest of the array is zero, so the full 32 bytes passed on are defined.
    const uint8_t account[32] = "operator";
    const uint8_t password[16] = "s3cret";
    ASSERT_EQ(security.setUserAccountPassword(account, 32, password, 16), 1);
    const tagSAccountInfo changed = security.getAccountInfo();

    // The keeping reset has to come first, since the other one wipes the changed account. The
    // input returns to its defaults even with every flag set.
    helper->resetToFactoryDefault(true, true, true, true, true);
    EXPECT_EQ(video->getVideoBright(), defaultBright) << "input back to its defaults";
    EXPECT_EQ(std::memcmp(security.getAccountInfo().account, changed.account, 32), 0) << "account kept";

    helper->resetToFactoryDefault(true, true, true, false, true);
    EXPECT_EQ(std::memcmp(security.getAccountInfo().account, defaults.account, 32), 0) << "default account back";
    EXPECT_EQ(std::memcmp(security.getAccountInfo().password, defaults.password, 16), 0);
}

TEST_F(PresetTest, FactoryResetKeepsNetPortLayoutsAndAreasOnlyWithKeepLayout) {
    tagSBoardChangeRecord rec;
    // A net-port board with two groups of two ports.
    tagSBoardAnswer a = devtest::makeAnswer(25, 0x84);
    a.set8(32, 2);
    a.set16(36, 1);
    a.set8(64, 2);
    sim->updateSubBoardSimulator(a, rec);
    ASSERT_EQ(sim->getLedOutputBoardList(true).size(), 1u);
    // The pointer is used across both resets, so the test relies on the reset changing the port in
    // place and not replacing it.
    CNetportSimulator* port = sim->getLedOutputBoardList(true)[0]->getNetports().at(0);
    tagSSimpleLayoutParam grid{};
    grid.cardWidth = 128;
    grid.cardHeight = 128;
    grid.columns = 2;
    grid.rows = 2;
    // Sets up the same layout and area before each reset and makes sure that there are receiving
    // cards to lose; a count of 0 afterwards would otherwise say nothing.
    auto arrange = [&] {
        port->setSimpleLayout(grid);
        port->setNetportArea(tagSNetportArea{10, 20, 300, 400, 0});
        ASSERT_GT(port->getComplexLayout().rcvCardCnt, 0);
    };

    arrange();
    // This must be a copy: the getter's result refers to the port's own layout, and a reference
    // would compare that layout with itself.
    const tagSRcvCardLayout before = port->getComplexLayout();
    helper->resetToFactoryDefault(true, true, true, true, true);
    EXPECT_EQ(std::memcmp(&port->getComplexLayout(), &before, sizeof(before)), 0) << "layout kept";
    EXPECT_EQ(port->getNetportArea().width, 300u) << "area kept";

    arrange();
    // Differs from the call above in the second argument alone, so the cleared layout and area are
    // due to that flag.
    helper->resetToFactoryDefault(true, false, true, true, true);
    EXPECT_EQ(port->getComplexLayout().rcvCardCnt, 0) << "layout cleared";
    EXPECT_EQ(port->getNetportArea().width, 0u) << "area cleared";
}
