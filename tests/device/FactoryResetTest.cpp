#include <gtest/gtest.h>

#include "device/CVideoSource.h"
#include "tests/device/PresetFixture.h"

using namespace presettest;

TEST_F(PresetTest, FactoryResetReturnsGroupsAndPresetsToDefaults) {
    COutputGroup fresh(0, 1, 1);
    group->setBright(1234);
    group->setOGLayers({videoLayer(10, 0, 0, 100, 100)});
    group->replacePresetScene(1);
    uint16_t id = 0;
    group->newOGSceneGroup(id);
    presetServices.quickFiles.insert(0);

    helper->resetToFactoryDefault(false, false, false, true, false);

    EXPECT_EQ(group->getBright(), fresh.getBright());
    uint8_t empty = 0;
    ASSERT_EQ(group->isPresetSceneResourceNull(1, empty), 1);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(group->getPresetSceneCount(), 128u);
    EXPECT_EQ(group->getOGSceneGroups().size(), 1u);
    for (const auto& l : group->getOGLayers()) EXPECT_NE(+l.layerId, 10u) << "the user's layers are gone";
    EXPECT_EQ(presetServices.quickFileDeletes, std::vector<uint8_t>{0}) << "quick file removed without keep layout";

    presetServices.quickFileDeletes.clear();
    helper->resetToFactoryDefault(true, true, true, true, true);
    EXPECT_TRUE(presetServices.quickFileDeletes.empty()) << "kept with keep layout";
}

TEST_F(PresetTest, UnfreezeAllInputsListsOnlyBoardsThatWereFrozen) {
    EXPECT_TRUE(helper->unfreezeAllInputs().empty());
    CInputBoardSimulator* board = sim->getInputBoard(16, 0x18, true);
    ASSERT_NE(board, nullptr);
    board->getInputPort(0)->getVideoSource()->setVideoFreeze(1);
    const auto boards = helper->unfreezeAllInputs();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0], board);
    EXPECT_EQ(board->getInputPort(0)->getVideoSource()->getVideoFreeze(), 0);
}

TEST_F(PresetTest, BypassEnterAndExitReshapeTheLayers) {
    // Bypass preparation works on master groups (canvas type 0).
    COutputGroup* master = helper->addOutputGroup(1, 1, 0);
    ASSERT_NE(master, nullptr);
    group = master;
    tagSOGLayerInfo a = videoLayer(1, 0, 0, 10, 10), b = videoLayer(2, 0, 0, 10, 10), c = videoLayer(3, 0, 0, 10, 10);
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
