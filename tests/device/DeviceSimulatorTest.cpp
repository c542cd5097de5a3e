/*
 * Exercises the chassis model: the list of board objects, the lookups over it, and the board
 * answers that add, invalidate, replace or ignore entries. Boards are made either directly with
 * createSubBoard or by feeding an answer to updateSubBoardSimulator, which also notes the change
 * in a record. Lookups by slot, FPGA slot, type or port then read that state, and a last flag of
 * true narrows them to usable boards. Tests that rely on slot ranges first call
 * applyStandardSlots, since the main board's answer supplies them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/CBasicData.h"
#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class DeviceSimulatorTest : public ChassisTest {
protected:
    // Keeps the list order, so comparing the result with a vector checks the order of the boards
    // as well as their presence.
    std::vector<std::string> names(const std::vector<CSubBoardSimulator*>& boards) {
        std::vector<std::string> out;
        for (auto* b : boards) out.push_back(b->getName());
        return out;
    }
};

TEST_F(DeviceSimulatorTest, FreshChassisHoldsTheThreeFixedBoards) {
    EXPECT_EQ(names(sim->getSubBoardList(false)),
              (std::vector<std::string>{"FRONT_PANEL_SIMULATOR", "MAIN_BOARD_SIMULATOR",
                                        "PREVIEW_OUT_BOARD_SIMULATOR"}));
    // The front panel drops out of the usable list because it stays not valid until its own answer
    // arrives.
    EXPECT_EQ(names(sim->getSubBoardList(true)),
              (std::vector<std::string>{"MAIN_BOARD_SIMULATOR", "PREVIEW_OUT_BOARD_SIMULATOR"}));
    EXPECT_EQ(sim, CDeviceSimulator::getInstance());
    EXPECT_EQ(helper->getDeviceSimulator(), sim);
    EXPECT_TRUE(sim->getInputBoardList(false).empty());
    EXPECT_EQ(sim->getName(), std::string("DEVICE_SIMULATOR"));
}

TEST_F(DeviceSimulatorTest, SubBoardLookupWildcards) {
    applyStandardSlots();
    // Two input boards share type 0x18 so that a lookup by type alone has to choose; in16 is
    // created first and therefore wins below.
    auto* in16 = sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0);
    auto* in17 = sim->createSubBoard(17, 17, 0x18, 0, 4, 1, 0, 0);
    auto* fiber = sim->createSubBoard(24, 24, 0x9A, 0, 5, 1, 1, 0xF0);
    struct Case {
        uint16_t slot;
        uint8_t type;
        bool validOnly;
        CSubBoardSimulator* expect;
    } cases[] = {
        {0xF8, 0xF8, false, sim->getSubBoard(0xF8, 0xF8, false)},
        {0xF8, 0xF8, true, nullptr},          // front panel not yet valid
        {0xFFFF, 0xFF, false, nullptr},       // both wildcards match nothing
        {0xFFFF, 0x18, false, in16},          // first of that type in list order
        {17, 0xFF, false, in17},              // any type at the slot
        {24, 0x9A, true, fiber},
        {24, 0x84, false, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(+sim->getSubBoard(c.slot, c.type, c.validOnly), c.expect) << c.slot << "/" << int(c.type);
    // The first case takes its expected value from the same lookup it tests, so two null results
    // would also compare equal. This check rules that out.
    EXPECT_NE(+cases[0].expect, nullptr);

    EXPECT_EQ(sim->getInputBoard(0xFFFF, 0xFF, false), nullptr) << "no slot wildcard here";
    EXPECT_EQ(sim->getInputBoard(17, 0xFF, false), in17);
    EXPECT_EQ(sim->getInputBoard(24, 0xFF, false), nullptr) << "not an input board";
    // The same 0xFF that matches any type in getOutputBoard and getLedOutputBoard finds nothing
    // here, so callers looking for a fiber board must pass its type.
    EXPECT_EQ(sim->getFiberBoard(24, 0xFF, false), nullptr) << "the type must name a fiber board";
    EXPECT_EQ(sim->getFiberBoard(24, 0x9A, false), fiber);
    EXPECT_EQ(sim->getOutputBoard(24, 0xFF, false), fiber);
    EXPECT_EQ(sim->getLedOutputBoard(24, 0xFF, false), fiber);
    EXPECT_EQ(sim->getInputBoardByFpgaSlot(17, 0xFF, false), in17);
    // in17 was created with chip index 0, so asking for chip 3 at its FPGA slot fails, while 0xFF
    // above accepts any chip.
    EXPECT_EQ(sim->getInputBoardByFpgaSlot(17, 3, false), nullptr);

    // Disabling leaves the board valid and in the list. Lookups with the flag true skip it, which
    // leaves in16 as the one usable input board, while the count by type with false is still 2.
    in17->setDisabled(1);
    EXPECT_EQ(sim->getInputBoard(17, 0x18, true), nullptr) << "usable = valid and not disabled";
    EXPECT_EQ(sim->getInputBoard(17, 0x18, false), in17);
    EXPECT_EQ(sim->getInputBoardList(true).size(), 1u);
    EXPECT_EQ(sim->getSubBoardListByType(0x18, false).size(), 2u);
}

TEST_F(DeviceSimulatorTest, PortLookups) {
    applyStandardSlots();
    // Slot 17 and FPGA slot 0x21 differ on purpose: a lookup that mixed up the two numbers would
    // miss the port.
    auto* in = static_cast<CInputBoardSimulator*>(sim->createSubBoard(17, 0x21, 0x11, 1, 4, 1, 0, 0));
    CInputPortSimulator* port = in->addInputPort(0x11, 2, 2);
    EXPECT_EQ(sim->getInputPort(17, 0x11, 2, true), port);
    EXPECT_EQ(sim->getInputPort(17, 0xFF, 2, true), port);
    EXPECT_EQ(sim->getInputPort(17, 0x11, 3, true), nullptr);
    EXPECT_EQ(sim->getInputPortByFpgaSlot(0x21, 1, 2, true), port);

    tagSBoardChangeRecord rec;
    tagSBoardAnswer a = makeAnswer(24, 0x9A);
    a.set8(32, 1);
    a.set8(36, 2);
    sim->updateSubBoardSimulator(a, rec);
    EXPECT_EQ(sim->getNetport(24, 0xFF, 0, true), nullptr) << "a fiber board's own ports are fiber ports";
    auto* netBoard = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(25, 25, 0x84, 0, 5, 1, 0, 0));
    // The values 3 and 7 differ so that the test can tell which one is the lookup key: 3 finds the
    // port and 7 does not.
    CNetportSimulator* net = netBoard->addNetport(0x82, 3, 0, 7);
    EXPECT_EQ(sim->getNetport(25, 0xFF, 3, true), net);
    EXPECT_EQ(sim->getNetport(25, 0x84, 7, true), nullptr) << "looked up by video index";
}

TEST_F(DeviceSimulatorTest, ActiveAndInactiveNetports) {
    applyStandardSlots();
    tagSBoardChangeRecord rec;
    tagSBoardAnswer f = makeAnswer(24, 0x9A);
    f.set8(32, 1);
    f.set8(36, 4);
    sim->updateSubBoardSimulator(f, rec);
    auto* netBoard = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(25, 25, 0x84, 0, 5, 1, 0, 0));
    // This port has the same index 2 as one on the fiber board, so the active board kind alone
    // decides which of the two is returned.
    netBoard->addNetport(0x82, 2, 0, 2);

    CNetportSimulator* fiberPort = sim->getFiberBoard(24, 0x9A, false)->getNetportByPortIdx(2);
    ASSERT_NE(fiberPort, nullptr);
    // A fresh chassis with the standard slots starts with kind 1, which makes the fiber board's
    // port the active one and the other board's port the inactive one.
    EXPECT_EQ(helper->getProcessorParam().getActiveOutputBoardKind(), 1);
    EXPECT_EQ(sim->getActiveNetport(2, true), fiberPort);
    EXPECT_EQ(sim->getInactiveNetport(2, true), netBoard->getNetportByPortIdx(2));
    EXPECT_EQ(sim->getActiveLedOutputBoard(2, true), sim->getFiberBoard(24, 0x9A, false));
    EXPECT_EQ(sim->getFiberBoardNetport(2), fiberPort);

    // Kind 0 swaps the two roles without touching either board.
    helper->getProcessorParam().setActiveOutputBoardKind(0);
    EXPECT_EQ(sim->getActiveNetport(2, true), netBoard->getNetportByPortIdx(2));
    EXPECT_EQ(sim->getInactiveNetport(2, true), fiberPort);
    // A kind that is neither 0 nor 1 selects no side, so both lookups return null and callers have
    // to handle that.
    helper->getProcessorParam().setActiveOutputBoardKind(7);
    EXPECT_EQ(sim->getActiveNetport(2, true), nullptr);
    EXPECT_EQ(sim->getInactiveNetport(2, true), nullptr);
}

TEST_F(DeviceSimulatorTest, VideoOutputBoardsGetNoObject) {
    applyStandardSlots();
    for (uint8_t type : {0xA0, 0xA1, 0xB0}) {
        // A new record for each type keeps the expected size at 1; changes are keyed by slot and
        // type, so a shared record would grow to 3.
        tagSBoardChangeRecord rec;
        EXPECT_EQ(sim->updateSubBoardSimulator(makeAnswer(26, type), rec), 0);
        EXPECT_EQ(rec.outputBoardChanges.size(), 1u) << "the plug is still recorded";
        EXPECT_EQ(sim->getSubBoard(26, type, false), nullptr);
        EXPECT_TRUE(sim->getVideoOutputBoardList(false).empty());
        EXPECT_EQ(sim->getVideoOutputPort(26, type, 0, false), nullptr);
    }
}

TEST_F(DeviceSimulatorTest, RemoveSubBoardByTypeAtSlot) {
    applyStandardSlots();
    sim->createSubBoard(25, 25, 0x84, 0, 5, 1, 0, 0);
    // Slot and type must both match. A wrong type leaves the board in place, and removing it a
    // second time reports false.
    EXPECT_FALSE(sim->removeSubBoard(25, 0x9A));
    EXPECT_EQ(sim->getLedOutputBoardList(false).size(), 1u);
    EXPECT_TRUE(sim->removeSubBoard(25, 0x84));
    EXPECT_TRUE(sim->getLedOutputBoardList(false).empty());
    EXPECT_EQ(sim->getSubBoard(25, 0xFF, false), nullptr);
    EXPECT_FALSE(sim->removeSubBoard(25, 0x84));
}

TEST_F(DeviceSimulatorTest, HotPlugPullAndReplug) {
    applyStandardSlots();
    tagSBoardChangeRecord rec;
    tagSBoardAnswer a = makeAnswer(18, 0x11);
    // The plug is tested with a mask because the result may carry further bits beside 8; the pull
    // below must return exactly 8.
    EXPECT_EQ(sim->updateSubBoardSimulator(a, rec) & 8, 8);
    CSubBoardSimulator* board = sim->getSubBoard(18, 0x11, true);
    ASSERT_NE(board, nullptr);
    // In the change record 1 stands for plugged and 2 for pulled, under a key of slot and board
    // type.
    EXPECT_EQ(rec.inputBoardChanges[std::make_pair(uint16_t(18), uint8_t(0x11))], 1u);
    EXPECT_TRUE(rec.inputInserted && rec.inputChanged && rec.inputChangedSecond);
    EXPECT_EQ(sim->updateSubBoardSimulator(a, rec), 0) << "repeat of a valid board";

    tagSBoardChangeRecord pull;
    a.validFlag = 0;
    EXPECT_EQ(sim->updateSubBoardSimulator(a, pull), 8);
    EXPECT_EQ(pull.inputBoardChanges[std::make_pair(uint16_t(18), uint8_t(0x11))], 2u);
    EXPECT_FALSE(pull.inputInserted);
    EXPECT_EQ(sim->getSubBoard(18, 0x11, true), nullptr);
    // A pull clears validity but keeps the object, so pointers to the board survive and the replug
    // below brings the same object back.
    EXPECT_EQ(sim->getSubBoard(18, 0x11, false), board) << "kept, only not valid";
    // Repeating the pull is no change: the board is already not valid, so the result is 0, just as
    // for a repeated plug.
    EXPECT_EQ(sim->updateSubBoardSimulator(a, pull), 0) << "absent and nothing usable there";

    tagSBoardChangeRecord back;
    a.validFlag = 1;
    EXPECT_EQ(sim->updateSubBoardSimulator(a, back) & 8, 8);
    EXPECT_EQ(sim->getSubBoard(18, 0x11, true), board) << "the same object again";
    EXPECT_EQ(back.inputBoardChanges[std::make_pair(uint16_t(18), uint8_t(0x11))], 1u);
}

TEST_F(DeviceSimulatorTest, TypeChangeAtASlotReplacesTheBoard) {
    applyStandardSlots();
    tagSBoardChangeRecord rec;
    sim->updateSubBoardSimulator(makeAnswer(25, 0x84), rec);
    ASSERT_NE(sim->getSubBoard(25, 0x84, false), nullptr);
    tagSBoardChangeRecord change;
    // Unlike a pull, another type at an occupied slot removes the old object, so a pointer to the
    // 0x84 board must not be kept across this call.
    tagSBoardAnswer fiber = makeAnswer(25, 0x9A);
    EXPECT_EQ(sim->updateSubBoardSimulator(fiber, change) & 8, 8);
    EXPECT_EQ(sim->getSubBoard(25, 0x84, false), nullptr);
    int atSlot = 0;
    // The full list is counted, not just the usable boards, so an old board left behind as not
    // valid would be noticed too.
    for (auto* b : sim->getSubBoardList(false)) atSlot += b->getSlot() == 25;
    EXPECT_EQ(atSlot, 1);
    ASSERT_EQ(sim->getLedOutputBoardList(false).size(), 1u);
    EXPECT_EQ(sim->getLedOutputBoardList(false)[0]->getBoardType(), 0x9A);
    EXPECT_EQ(change.outputBoardChanges[std::make_pair(uint16_t(25), uint8_t(0x9A))], 1u);
    EXPECT_TRUE(change.outputInserted);
}

TEST_F(DeviceSimulatorTest, FixedBoardsSurviveMalformedAnswers) {
    tagSBoardChangeRecord rec;
    // Slot 0xC0 belongs to the preview board. An output board type reported there is ignored: it
    // returns 0, records nothing and does not replace the fixed board, as a type change at an
    // ordinary slot would.
    EXPECT_EQ(sim->updateSubBoardSimulator(makeAnswer(0xC0, 0x84), rec), 0);
    EXPECT_NE(sim->getPreviewBoard(false), nullptr);
    EXPECT_EQ(sim->getSubBoard(0xC0, 0xFF, false), sim->getPreviewBoard(false));
    EXPECT_TRUE(rec.outputBoardChanges.empty());
}

TEST_F(DeviceSimulatorTest, UnknownTypeTakesTheSetOfItsSlot) {
    tagSBoardChangeRecord rec;
    EXPECT_EQ(helper->getBoardSetBySlot(0xF0), 1);
    // Even the main board's own slot resolves to no set while that board is disabled, so it has to
    // be enabled again before the slot checks that follow.
    sim->getMainBoard(false)->setDisabled(1);
    EXPECT_EQ(helper->getBoardSetBySlot(0xF0), 0) << "without a usable main board";
    sim->getMainBoard(false)->setDisabled(0);
    applyStandardSlots();
    // With the standard ranges, 18 falls among the inputs (set 4) and 26 among the outputs (set
    // 5); 0x40 lies outside both and gets 0.
    EXPECT_EQ(helper->getBoardSetBySlot(18), 4);
    EXPECT_EQ(helper->getBoardSetBySlot(26), 5);
    EXPECT_EQ(helper->getBoardSetBySlot(0xC0), 6);
    EXPECT_EQ(helper->getBoardSetBySlot(0x40), 0);
    // Board type 0x19 has no set; in an input slot the answer is an input board.
    EXPECT_EQ(sim->updateSubBoardSimulator(makeAnswer(18, 0x19), rec) & 8, 8);
    EXPECT_EQ(rec.inputBoardChanges.count(std::make_pair(uint16_t(18), uint8_t(0x19))), 1u);
    // The cast checks the class of the created object, which the recorded change alone would not
    // prove.
    EXPECT_NE(dynamic_cast<CInputBoardSimulator*>(sim->getSubBoard(18, 0x19, false)), nullptr);
}

TEST_F(DeviceSimulatorTest, FrontPanelAnswerValidatesIt) {
    tagSBoardChangeRecord rec;
    EXPECT_EQ(sim->getSubBoard(0xF8, 0xF8, true), nullptr);
    sim->updateSubBoardSimulator(makeAnswer(0xF8, 0xF8), rec);
    EXPECT_NE(sim->getSubBoard(0xF8, 0xF8, true), nullptr);
    EXPECT_EQ(sim->getFrontPanel(true), sim->getSubBoard(0xF8, 0xF8, true));
}

TEST_F(DeviceSimulatorTest, ResetForTestingBuildsAFreshChassis) {
    applyStandardSlots();
    sim->createSubBoard(18, 18, 0x11, 0, 4, 1, 0, 0);
    // Sets a flag on the helper as well, so the test shows that the reset clears the helper's
    // state along with the boards.
    helper->setDeviceParamReady(true);
    CDeviceSimulator::resetInstanceForTesting();
    CDeviceSimulator* fresh = CDeviceSimulator::getInstance();
    EXPECT_EQ(fresh->getSubBoardList(false).size(), 3u);
    EXPECT_FALSE(CDeviceSimulatorHelper::getInstance()->isDeviceParamReady());
    // The fixture's pointers still refer to the chassis that was reset, so they are fetched anew
    // before anything can use them.
    sim = fresh;
    helper = CDeviceSimulatorHelper::getInstance();
}

TEST_F(DeviceSimulatorTest, DumpListsEveryBoard) {
    applyStandardSlots();
    sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0);
    // The capture has to exist before the dump, because the message checked below is logged while
    // the dump runs.
    LogCapture log;
    const auto j = sim->dumpToJson();
    EXPECT_EQ(j["front_panel"]["name"], "FrontPanel");
    // Three fixed boards and the one input board make 4 entries. A board that dumps nothing still
    // takes a null entry, so positions follow the board list: the preview board is at 2 and the
    // input board at 3.
    ASSERT_EQ(j["sub_boards"].size(), 4u);
    EXPECT_TRUE(j["sub_boards"][2].is_null()) << "the preview board dumps nothing";
    EXPECT_TRUE(log.contains("SubBoard PREVIEW_OUT_BOARD_SIMULATOR Json Empty"));
    EXPECT_EQ(j["sub_boards"][3]["name"], "Input Boards");
}

TEST_F(DeviceSimulatorTest, HotBackupLookups) {
    CBasicData& basic = helper->getProcessorParam();
    // a and b differ just in the last field and form a pair on a fresh chassis; c has another type
    // and belongs to no enabled pair.
    const tagSVideoId a{16, 0x18, 0, 0x22, 0}, b{16, 0x18, 0, 0x22, 1}, c{16, 0x18, 0, 0x20, 2};
    tagSVideoId partner{};
    EXPECT_FALSE(helper->getHotBackupPartner(a, partner)) << "global enable off";
    // findHotBackupPartner ignores the global enable, while getHotBackupPartner returns a partner
    // once it is on.
    EXPECT_TRUE(helper->findHotBackupPartner(a, partner));
    EXPECT_EQ(partner, b);
    basic.setInputHotBackupGlobalEnable(1);
    EXPECT_TRUE(helper->getHotBackupPartner(b, partner));
    EXPECT_EQ(partner, a);
    // The global enable is on by now, but a video counts as being in hot backup only when its pair
    // is enabled too.
    EXPECT_FALSE(helper->isVideoInHotBackup(a)) << "pair disabled";
    basic.setInputHotBackupEnable(1, 1);
    EXPECT_TRUE(helper->isVideoInHotBackup(a));
    EXPECT_FALSE(helper->isVideoInHotBackup(c));
    tagSVideoId other = a;
    other.boardIdx = 1;
    EXPECT_FALSE(helper->findHotBackupPartner(other, partner)) << "all six bytes compared";
}

TEST_F(DeviceSimulatorTest, IpInputSignalFromCameras) {
    applyStandardSlots();
    auto* ip = static_cast<CInputBoardSimulator*>(sim->createSubBoard(19, 19, 0x24, 0, 4, 1, 0, 0));
    CInputPortSimulator* port = ip->addInputPort(0x24, 0, 0);
    tagSSignalInfo s{};
    // Sets the signal bit that an ordinary input would report, to show that it has no effect on an
    // IP input.
    s.flags = 1;
    port->getVideoSource()->setSignalInfo(s);
    EXPECT_FALSE(helper->hasInputPortSignal(port)) << "an IP input asks its cameras, not the signal bit";
    ip->setNetPortDecodeMethod(1);
    tagSIpcJointConfig config{};
    config.configId = 4;
    config.ipcCnt = 1;
    tagSIpcJointItem cam{};
    cam.ipcId = 77;
    config.items.push_back(cam);
    ip->getIpcJointListData().addConfig(config);
    // The camera list is taken from the configuration in use, chosen here by its id 4; that
    // configuration names camera 77.
    ip->getIpcJointListData().setCurrentUseId(4);
    tagSIpcCameraState state{};
    state.ipcId = 77;
    // Camera states are kept per board under a key of slot and type, and matched by camera id. The
    // zeroed state has no signal, so the port has none until hasSignal is set for camera 77.
    helper->getIpcManageInfo().cameraStates[ipcBoardKey(19, 0x24)].push_back(state);
    EXPECT_FALSE(helper->hasInputPortSignal(port));
    helper->getIpcManageInfo().cameraStates[ipcBoardKey(19, 0x24)][0].hasSignal = 1;
    EXPECT_TRUE(helper->hasInputPortSignal(port));
    EXPECT_FALSE(helper->hasInputPortSignal(nullptr));
}
