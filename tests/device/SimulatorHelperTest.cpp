/*
 * Exercises the helper that keeps the output groups and the state shared across the device model:
 * busy flags, start-up flags, the last requester and the links between groups, layers and ports.
 * The fixture supplies the simulator, the helper and recording services, and holds the model lock
 * while a test runs. Groups are addressed by their index, which is independent of their place in
 * the list, so many checks compare the list of indexes in order. Resetting the simulator instance
 * invalidates the helper pointer, which must be fetched again before further use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/CInputBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/JoiningThread.h"

using namespace devtest;

class SimulatorHelperTest : public ChassisTest {
protected:
    // Keeps the list order, so a comparison checks the sequence as well as which groups exist.
    std::vector<int> indexes() {
        std::vector<int> out;
        for (COutputGroup* g : helper->getOutputGroups()) out.push_back(g->getGroupIdx());
        return out;
    }
    // Ids of the empty slots of a group as "osd:0-17 bg:0-7".
    static std::string emptySlots(const COutputGroup& g) {
        std::string osd, bg;
        // Slots 0 to 5 must have type 0 and the rest type 1. A wrong type adds a question mark,
        // for example "6?,", which makes the comparison with kAllEmpty fail.
        for (const COGOsdInfo& o : g.getOsdList(false))
            if (o.isEmpty()) osd += std::to_string(o.id) + (o.type == (o.id < 6 ? 0 : 1) ? "," : "?,");
        // A background slot counts as empty when bit 0 of its flag is set.
        for (const SOGImageInfo& b : g.getBackgroundList(false))
            if (b.flag & 1) bg += std::to_string(b.id) + ",";
        return "osd:" + osd + " bg:" + bg;
    }
    static constexpr const char* kAllEmpty = "osd:0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17, bg:0,1,2,3,4,5,6,7,";
};

TEST_F(SimulatorHelperTest, NewOutputGroupTakesTheLowestFreeIndexAndNeverAnExistingGroup) {
    COutputGroup* first = helper->newOutputGroup(1, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getGroupIdx(), 0);
    COutputGroup* second = helper->newOutputGroup(0, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first) << "an existing screen is never handed out as a new one";
    EXPECT_EQ(second->getGroupIdx(), 1);
    EXPECT_EQ(second->getScreenType(), 0);
    EXPECT_EQ(indexes(), (std::vector<int>{0, 1}));
    EXPECT_EQ(emptySlots(*second), kAllEmpty) << "a screen has its slots from the start";
    // Slots 6 to 17 have type 1, which makes 12; less the two reserved ones, 10 are offered.
    EXPECT_EQ(second->getOsdIdsByType(1, true).size(), 10u) << "two logo slots are reserved";
    EXPECT_EQ(second->getImageMasterSwitch(), 1);
    EXPECT_EQ(emptySlots(*helper->addOutputGroup(7, 1, 0)), kAllEmpty) << "so has a group the loader adds";
    helper->deleteOutputGroup(7);

    CDeviceSimulator::resetInstanceForTesting();
    // The reset invalidated the old helper, so the pointer is fetched again before any group is
    // added.
    helper = CDeviceSimulatorHelper::getInstance();
    helper->addOutputGroup(3, 1, 0);
    helper->addOutputGroup(5, 1, 0);
    COutputGroup* zero = helper->newOutputGroup(1, 0);
    EXPECT_EQ(zero->getGroupIdx(), 0);
    // The new group takes index 0 but is appended, so the list is not sorted by index.
    EXPECT_EQ(indexes(), (std::vector<int>{3, 5, 0}));
    EXPECT_EQ(helper->newOutputGroup(1, 0)->getGroupIdx(), 1) << "the gap below 3";

    // 0xFF means "no group" where a record names one: 254 is the last index
    // given; then none is given and the list stays as it was.
    helper->deleteAllOutputGroups();
    // Fills indexes 0 to 253. The next new group gets 254, which makes 255 groups, and the one
    // after that is refused with a null pointer.
    for (int i = 0; i < 0xFE; ++i) helper->addOutputGroup(static_cast<uint8_t>(i), 1, 0);
    ASSERT_NE(helper->newOutputGroup(1, 0), nullptr);
    EXPECT_EQ(helper->getOutputGroups().back()->getGroupIdx(), 0xFE);
    EXPECT_EQ(helper->newOutputGroup(1, 0), nullptr);
    EXPECT_EQ(helper->getOutputGroups().size(), 255u);
}

TEST_F(SimulatorHelperTest, MoveOutputGroups) {
    // Both numbers are group indexes, not positions. Moving 1 to 3 in {1, 2, 3} takes group 1 out
    // and puts it where group 3 stood, giving {2, 3, 1}. Equal or unknown indexes leave the order
    // alone.
    struct Case {
        int from, to;
        std::vector<int> expect;
    } cases[] = {{1, 3, {2, 3, 1}}, {3, 1, {3, 1, 2}}, {2, 2, {1, 2, 3}}, {9, 1, {1, 2, 3}}, {1, 9, {1, 2, 3}}};
    for (const Case& c : cases) {
        helper->deleteAllOutputGroups();
        for (int i : {1, 2, 3}) helper->addOutputGroup(static_cast<uint8_t>(i), 1, 0);
        helper->moveOutputGroup(static_cast<uint8_t>(c.from), static_cast<uint8_t>(c.to));
        EXPECT_EQ(indexes(), c.expect) << c.from << "->" << c.to;
    }
}

TEST_F(SimulatorHelperTest, DeletingGroupsRemovesTheirQuickFiles) {
    // Groups 1 and 2 have a quick file and group 0 has none, so deleting all groups later adds
    // just the entry for 2 to the one already recorded for 1.
    services.quickFiles = {1, 2};
    for (int i : {0, 1, 2}) helper->addOutputGroup(static_cast<uint8_t>(i), 1, 0);
    helper->deleteOutputGroup(7);
    EXPECT_EQ(indexes(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(services.quickFileDeletes.empty());
    helper->deleteOutputGroup(1);
    EXPECT_EQ(indexes(), (std::vector<int>{0, 2}));
    EXPECT_EQ(services.quickFileDeletes, (std::vector<uint8_t>{1}));
    helper->deleteAllOutputGroups();
    EXPECT_TRUE(helper->getOutputGroups().empty());
    EXPECT_EQ(services.quickFileDeletes, (std::vector<uint8_t>{1, 2}));

    // Ending the process is no deletion: the quick files stay for the next start.
    services.quickFileDeletes.clear();
    for (int i : {1, 2}) helper->addOutputGroup(static_cast<uint8_t>(i), 1, 0);
    // The helper pointer is stale after this reset; the check that follows reads only the
    // recording services.
    CDeviceSimulator::resetInstanceForTesting();
    EXPECT_TRUE(services.quickFileDeletes.empty());
}

TEST_F(SimulatorHelperTest, GroupLookups) {
    helper->addOutputGroup(4, 1, 0);
    helper->addOutputGroup(6, 1, 1);
    uint8_t pos = 0;
    EXPECT_TRUE(helper->getOutputGroupPosition(6, pos));
    // The position counts places in the list: group 6 was added second, so it stands at 1.
    EXPECT_EQ(pos, 1);
    EXPECT_FALSE(helper->getOutputGroupPosition(5, pos));
    EXPECT_EQ(helper->getOutputGroup(5), nullptr);
    EXPECT_EQ(helper->getOutputGroup(6)->getCanvasType(), 1);
    ASSERT_EQ(helper->getMasterOutputGroups().size(), 1u);
    // Group 6 has canvas type 1 and is left out, so the one master group is 4.
    EXPECT_EQ(helper->getMasterOutputGroups()[0]->getGroupIdx(), 4);
}

TEST_F(SimulatorHelperTest, DefaultGroupGetsLayersAndAreas) {
    applyStandardSlots();
    // The cast is unchecked, so the board type passed here must stay one for which a netport board
    // is created.
    auto* board = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(24, 24, 0x84, 0, 5, 1, 0, 0));
    for (uint16_t i = 0; i < 3; ++i) board->addNetport(0x82, static_cast<uint8_t>(i), 0, i);
    // This group is there to be replaced: the default set-up drops it and leaves group 0 alone in
    // the list.
    helper->addOutputGroup(4, 1, 0);
    helper->initDefaultOutputGroups();
    EXPECT_EQ(indexes(), (std::vector<int>{0}));
    COutputGroup* g = helper->getOutputGroup(0);
    EXPECT_EQ(g->getOGLayers().size(), 9u);
    // One area for each of the three netports added above.
    EXPECT_EQ(g->getOutputPortAreaCount(), 3u);
    EXPECT_EQ(emptySlots(*g), kAllEmpty);
    EXPECT_TRUE(services.quickFileDeletes.empty()) << "the default set-up removes no quick files";
}

TEST_F(SimulatorHelperTest, BusyFlags) {
    // This has to be asked before isWorkBusy(), because that call creates the entry it reads.
    EXPECT_FALSE(helper->hasWorkBusyEntry(40));
    EXPECT_FALSE(helper->isWorkBusy(40));
    EXPECT_TRUE(helper->hasWorkBusyEntry(40)) << "reading creates the entry";
    helper->setWorkBusy(DeviceWork_PresetLoad, true);
    // Each reported id is a bit number: 0x80000 is bit 19, so the preset load has id 19.
    EXPECT_EQ(helper->getWorkBusyFlags(), 0x80000u);
    helper->setWorkBusy(DeviceWork_PresetLoad, false);
    helper->setWorkBusy(DeviceWork_ImageLibImport, true);
    EXPECT_EQ(helper->getWorkBusyFlags(), 0u) << "id 23 is not reported";
    helper->setWorkBusy(22, true);
    helper->setWorkBusy(1, true);
    // Ids 22 and 1 set bits 22 and 1. The import with id 23 is still busy but adds no bit.
    EXPECT_EQ(helper->getWorkBusyFlags(), (1u << 22) | 2u);
}

TEST_F(SimulatorHelperTest, OnlyOneThreadWinsABusyFlag) {
    for (int round = 0; round < 50; ++round) {
        // A fresh id per round means that its flag starts clear, whatever the round before left
        // set.
        const int32_t id = 100 + round;
        std::atomic<int> winners{0};
        // Holds the threads back until all four exist, so that they reach tryWorkBusy() as close
        // together as possible. They call it while the test thread holds the model lock, so it
        // must not wait for that lock.
        std::atomic<bool> go{false};
        std::vector<zelvotest::JoiningThread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                if (helper->tryWorkBusy(id)) ++winners;
            });
        go = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(winners.load(), 1) << "round " << round;
        EXPECT_TRUE(helper->isWorkBusy(id));
        // A held flag refuses further takers until it is cleared; after that, one can win again.
        EXPECT_FALSE(helper->tryWorkBusy(id));
        helper->setWorkBusy(id, false);
        EXPECT_TRUE(helper->tryWorkBusy(id));
    }
}

TEST_F(SimulatorHelperTest, StartupFlagsAndSharedRecords) {
    EXPECT_FALSE(helper->isDeviceParamReady());
    EXPECT_FALSE(helper->isParamPushedToFpga());
    helper->setParamPushedToFpga(true);
    helper->setDeviceParamReady(true);
    EXPECT_TRUE(helper->isDeviceParamReady() && helper->isParamPushedToFpga());

    // Before any request is recorded, the channel type is -1.
    EXPECT_EQ(+helper->getLastRequester().channelType, -1);
    tagSLastRequester r;
    r.channelType = 1;
    r.connectionId = 77;
    r.peer[0] = 10;
    helper->setLastRequester(r);
    EXPECT_EQ(+helper->getLastRequester().connectionId, 77u);
    EXPECT_EQ(+helper->getLastRequester().peer[0], 10);

    helper->setMonitorParamText("{\"a\":1}");
    EXPECT_EQ(helper->getMonitorParamText(), "{\"a\":1}");
    helper->setStartupProgress(10000);
    EXPECT_EQ(helper->getStartupProgress(), 10000);
}

TEST_F(SimulatorHelperTest, LayerInputsAndGroupsUsingAPort) {
    applyStandardSlots();
    auto* mix = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0));
    CInputPortSimulator* port = mix->addInputPort(0x22, 1, 1);
    auto layer = [](uint32_t id, int8_t type, uint8_t videoIdx) {
        tagSOGLayerInfo l{};
        l.layerId = id;
        l.sourceType = type;
        l.boardSlot = 16;
        l.boardType = 0x18;
        l.videoIdx = videoIdx;
        l.flags = 0x08;
        return l;
    };
    COutputGroup* g0 = helper->addOutputGroup(0, 1, 0);
    COutputGroup* g1 = helper->addOutputGroup(1, 1, 0);
    COutputGroup* g2 = helper->addOutputGroup(2, 1, 0);
    tagSOGLayerInfo bg = layer(1, 3, 0);
    // No board was created at slot 99, so the slot reported for this layer further down cannot
    // come from the layer itself.
    bg.boardSlot = 99;
    g0->setOGLayers({bg, layer(2, 0, 1)});
    g1->setOGLayers({layer(3, 0, 0)});
    g2->setOGLayers({layer(4, 0, 1), layer(5, 0, 1)});

    // The second argument decides whether the background layer is listed. With true, group 0
    // yields the background and one video layer; with false, only the video layer.
    const auto inputs = helper->getOutputGroupLayerInputs(0, true);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(+inputs[0].boardSlot, 0x0010) << "the background points at the fixed background input";
    EXPECT_EQ(uint8_t(inputs[0].boardType), 0x18);
    EXPECT_EQ(+inputs[0].videoIdx, 7);
    EXPECT_EQ(helper->getOutputGroupLayerInputs(0, false).size(), 1u);

    const auto users = helper->getOutputGroupsUsingInputPort(port);
    // Group 2 shows the port on two layers but is listed once. Group 1 shows another input of the
    // same board and is left out.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0], g0);
    EXPECT_EQ(users[1], g2);
    tagSPreviewSourceEntry entry{};
    for (const auto& e : sim->getPreviewBoard(false)->calPreviewSourceInfo())
        if (e.portIdx == 1) entry = e;
    // Each group sets the bit of its index: bit 0 gives 1 and bit 2 gives 4, together 5.
    EXPECT_EQ(+entry.outputGroups, 0x5u) << "groups 0 and 2 show the port";

    g2->enable3D(1);
    EXPECT_EQ(helper->getOutputGroupsUsingInputPort(port).size(), 1u) << "a 3D group lists no video inputs";
    EXPECT_TRUE(helper->getOutputGroupsUsingInputPort(nullptr).empty());
    EXPECT_TRUE(helper->getOutputGroupLayerInputs(9, true).empty());
}

// The standby windows of a layer name its input's hot-backup partner: a
// port's windows are on the screens showing it and on those showing an input
// paired with it, whichever way round the pair names them, enabled or not.
TEST_F(SimulatorHelperTest, GroupsWindowingAPortIncludeThoseShowingItsHotBackupPartner) {
    applyStandardSlots();
    auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0));
    CInputPortSimulator* port = board->addInputPort(0x22, 0, 0);
    board->addInputPort(0x22, 1, 1);
    board->addInputPort(0x22, 2, 2);
    auto showing = [](uint8_t videoIdx) {
        tagSOGLayerInfo l{};
        l.layerId = 10 + videoIdx;
        l.boardSlot = 16;
        l.boardType = 0x18;
        l.videoIdx = videoIdx;
        l.flags = 0x08;
        return std::vector<tagSOGLayerInfo>{l};
    };
    COutputGroup* onPort = helper->addOutputGroup(0, 1, 0);
    COutputGroup* onPartner = helper->addOutputGroup(1, 1, 0);
    COutputGroup* onOther = helper->addOutputGroup(2, 1, 0);
    onPort->setOGLayers(showing(0));
    onPartner->setOGLayers(showing(1));
    onOther->setOGLayers(showing(2));
    CBasicData& basic = helper->getProcessorParam();
    // Starts from an empty pair list, so the first check sees no partner whatever the defaults
    // hold.
    basic.setInputHotBackupPairs({});
    EXPECT_EQ(helper->getOutputGroupsWindowingInputPort(port), (std::vector<COutputGroup*>{onPort}))
        << "without a pair only the screens showing the port";

    const tagSVideoId input0{16, 0x18, 0, 0x22, 0}, input1{16, 0x18, 0, 0x22, 1};
    for (const bool portIsMain : {true, false}) {
        // The first turn names the port as main and the second as backup; the resulting groups
        // must be the same both times.
        basic.setInputHotBackupPairs({{0, 0, portIsMain ? input0 : input1, portIsMain ? input1 : input0}});
        EXPECT_EQ(helper->getOutputGroupsWindowingInputPort(port), (std::vector<COutputGroup*>{onPort, onPartner}))
            << (portIsMain ? "the port as the pair's main" : "the port as the pair's backup");
        // The two lookups differ on purpose: a group counts as using a port when its own layers
        // show it, while windowing also reaches across the pair.
        EXPECT_EQ(helper->getOutputGroupsUsingInputPort(port), (std::vector<COutputGroup*>{onPort}))
            << "a screen showing the partner does not show the port";
        basic.setInputHotBackupPairs({});
    }
    EXPECT_TRUE(helper->getOutputGroupsWindowingInputPort(nullptr).empty());
}

TEST_F(SimulatorHelperTest, DeletedGroupsLeaveNoPointerInTheirPorts) {
    applyStandardSlots();
    auto* board = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(24, 24, 0x84, 0, 5, 1, 0, 0));
    for (uint16_t i = 0; i < 2; ++i) board->addNetport(0x82, static_cast<uint8_t>(i), 0, i);
    helper->initDefaultOutputGroups();
    COutputGroup* g = helper->getOutputGroup(0);
    // The default set-up binds the board to the new group, which is what the deletion below has to
    // undo.
    ASSERT_EQ(board->getOutputGroup(), g);
    helper->deleteOutputGroup(0);
    // The board and its netports hold their own pointers to the group. Both must be cleared, or
    // they would refer to a group that no longer exists.
    EXPECT_EQ(board->getOutputGroup(), nullptr);
    EXPECT_EQ(board->getNetportByPortIdx(1)->getOutputGroup(), nullptr);

    helper->initDefaultOutputGroups();
    ASSERT_NE(board->getOutputGroup(), nullptr);
    // Run while the board is still bound: the old group 0 is replaced by another one with the same
    // index, so the pointer has to be renewed although the index does not change.
    helper->initDefaultOutputGroups();
    EXPECT_EQ(board->getOutputGroup(), helper->getOutputGroup(0)) << "rebound to the new group, not the old one";
    helper->deleteAllOutputGroups();
    EXPECT_EQ(board->getOutputGroup(), nullptr);
}

#if !defined(NDEBUG) || defined(ZELVO_CHECK_MODEL_LOCK)
TEST_F(SimulatorHelperTest, LookupsWithoutTheModelLockEndTheProcess) {
    // In this style the child process runs the test again from its start up to the checked
    // statement, instead of carrying on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    helper->addOutputGroup(0, 1, 0);
    // The calls below end the process only when the lock is not held, so it is released first and
    // taken back before the model is used again.
    modelHold.unlock();
    EXPECT_DEATH(CDeviceSimulatorHelper::getInstance(), "getInstance: called without the model lock");
    EXPECT_DEATH(helper->getOutputGroup(0), "getOutputGroup: called without the model lock");
    EXPECT_DEATH(sim->getMainBoard(true), "getMainBoard: called without the model lock");
    modelHold.lock();
    EXPECT_NE(helper->getOutputGroup(0), nullptr) << "fine under the lock";
}
#endif
