// Board summaries for the data blocks and the chip lookups of the upgrade code.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"

using namespace devtest;

namespace {

// Adds two shortcuts to the chassis fixture: one puts input boards straight into the simulator,
// the other takes the main board away by feeding in an answer for its slot.
class DeviceSummariesTest : public ChassisTest {
protected:
    // The slot is passed twice, 4 is the board set of input boards and the 1 after it marks the
    // board valid. The board is returned so that a test can change it further, as with setDisabled
    // below.
    CSubBoardSimulator* inputBoard(uint16_t slot, uint8_t type = 0x18) {
        return sim->createSubBoard(slot, slot, type, 0, 4, 1, 0, 0);
    }
    // The last argument, false, makes the answer for slot 0xF0 remove the board. A failed
    // assertion in here ends this helper but not the calling test, which runs on.
    void pullMainBoard() {
        tagSBoardChangeRecord record;
        sim->updateSubBoardSimulator(makeAnswer(0xF0, 0xF0, 0, false), record);
        ASSERT_EQ(sim->getMainBoard(true), nullptr);
    }
};

}  // namespace

// The list order is fixed: slots 0xF0, 0xF8 and 0xC0, then the input range, then the output range.
// The checks go by index, so a new fixed entry would shift them.
TEST_F(DeviceSummariesTest, BoardListHasTheFixedBoardsAndEverySlotOfTheRanges) {
    // Input slots 1 to 4, output slots 5 to 8; valid input boards in 1 and 3.
    tagSBoardChangeRecord record;
    // The third argument is 5, yet the input end reads back as 4, while the output end 8 is itself
    // a slot of its range.
    sim->updateSubBoardSimulator(mainBoardAnswer(4, 1, 5, 4, 5, 8), record);
    ASSERT_EQ(helper->getMainBoardSlotInfo().inputBoardSlotEndFpga, 4);
    inputBoard(1);
    // Disabling leaves the valid bit alone: 0x01 plus 0x20 gives the 0x21 expected for slot 3.
    inputBoard(3)->setDisabled(1);

    const auto list = helper->getBoardInfoList();
    ASSERT_EQ(list.size(), 3u + 4u + 4u);
    EXPECT_EQ(+list[0].slot, 0xF0);
    EXPECT_EQ(list[0].flags, 1) << "the main board is valid";
    EXPECT_EQ(+list[1].slot, 0xF8);
    EXPECT_EQ(list[1].flags, 0) << "the front panel is not reported yet";
    EXPECT_EQ(list[1].boardType, 0xF8);
    EXPECT_EQ(+list[2].slot, 0xC0);
    struct Expect {
        uint16_t slot;
        uint8_t set, type, flags;
    };
    // Slots 2 and 4 hold no board, so type and flags are 0, but their board set is still 4 because
    // the range they lie in decides it.
    const Expect inputs[] = {{1, 4, 0x18, 0x01}, {2, 4, 0, 0}, {3, 4, 0x18, 0x21}, {4, 4, 0, 0}};
    for (size_t i = 0; i < 4; ++i) {
        const auto& e = list[3 + i];
        EXPECT_EQ(+e.slot, inputs[i].slot);
        EXPECT_EQ(e.boardSet, inputs[i].set) << +e.slot;
        EXPECT_EQ(e.expectedBoardSet, 4) << +e.slot;
        EXPECT_EQ(e.boardType, inputs[i].type) << +e.slot;
        EXPECT_EQ(e.flags, inputs[i].flags) << +e.slot;
    }
    for (size_t i = 0; i < 4; ++i) {
        // Index 7 is the first output entry: 3 fixed ones plus 4 input slots.
        EXPECT_EQ(+list[7 + i].slot, 5 + i);
        EXPECT_EQ(list[7 + i].expectedBoardSet, 5);
    }
}

// Covers both ends of the range walk: ranges that read as 0 to 0, and an end that does not fit in
// a byte.
TEST_F(DeviceSummariesTest, BoardListWithoutAMainBoardAndWithRangesBeyondOneByte) {
    pullMainBoard();
    auto list = helper->getBoardInfoList();
    ASSERT_EQ(list.size(), 5u) << "three fixed entries and slot 0 of both empty ranges";
    EXPECT_EQ(+list[3].slot, 0);
    EXPECT_EQ(list[3].boardSet, 4);
    EXPECT_EQ(+list[4].slot, 0);
    EXPECT_EQ(list[4].boardSet, 5);

    // An output range ending past slot 255 stops at 255 instead of never ending.
    tagSBoardChangeRecord record;
    sim->updateSubBoardSimulator(makeAnswer(0xF0, 0xF0), record);
    // One input slot, 16, and outputs 250 to 300, which makes 51. The list keeps 250 to 255, six
    // entries, so its size is 3 + 1 + 6 = 10.
    sim->updateSubBoardSimulator(mainBoardAnswer(1, 16, 17, 300 - 250 + 1, 250, 300), record);
    ASSERT_EQ(helper->getMainBoardSlotInfo().outputBoardSlotEndFpga, 300);
    list = helper->getBoardInfoList();
    EXPECT_EQ(list.size(), 3u + 1u + 6u);
    EXPECT_EQ(+list.back().slot, 255);
}

TEST_F(DeviceSummariesTest, UsableBoardsOfASetAndTheirDistinctTypes) {
    applyStandardSlots();
    inputBoard(16);
    inputBoard(17, 0x11);
    // A second board of type 0x18, so that the type list has a duplicate to drop.
    inputBoard(18);
    sim->createSubBoard(24, 24, 0x9A, 0, 5, 1, 1, 0xF0);
    sim->createSubBoard(25, 25, 0x84, 0, 5, 0, 0, 0);  // not valid

    // Set 4 has three usable boards where one is expected. The mismatch is only logged; the boards
    // are still returned.
    zelvotest::LogCapture log;
    EXPECT_EQ(helper->getUsableBoardsOfSet(4).size(), 3u);
    EXPECT_TRUE(log.contains("real board cnt not equal to preset board cnt 3"));
    // Types come in the order they are first met, not sorted: 0x18 from slot 16 stands before 0x11
    // from slot 17.
    EXPECT_EQ(helper->getInputBoardTypes(), (std::vector<uint8_t>{0x18, 0x11}));
    EXPECT_EQ(helper->getOutputBoardTypes(), (std::vector<uint8_t>{0x9A}));
    EXPECT_EQ(helper->getLedOutputBoardTypes(), (std::vector<uint8_t>{0x9A}));

    // A fresh capture is needed because the first one already holds the message for set 4. Sets 5
    // and 1 have one usable board each, as expected, so nothing may be logged.
    zelvotest::LogCapture quiet;
    EXPECT_EQ(helper->getUsableBoardsOfSet(5).size(), 1u);
    EXPECT_EQ(helper->getUsableBoardsOfSet(1).size(), 1u);
    EXPECT_FALSE(quiet.contains("real board cnt"));

    // Indexed by board set; sets 1, 3, 4 and 5 expect one board. The boards created above do not
    // change these figures.
    const uint32_t expected[] = {0, 1, 0, 1, 1, 1, 0, 0};
    for (uint8_t set = 0; set < 8; ++set) EXPECT_EQ(CDeviceSimulatorHelper::getExpectedBoardCount(set), expected[set]);
    const auto capacity = CDeviceSimulatorHelper::getDeviceCapacityInfo();
    EXPECT_EQ(std::vector<uint32_t>(capacity.values, capacity.values + 8),
              (std::vector<uint32_t>{12, 12, 12, 0, 6, 12, 12, 12}));
}

// Each value is first seen non-empty with the main board in place, so the empty results at the end
// can be put down to its removal.
TEST_F(DeviceSummariesTest, MainBoardValuesAreEmptyWithoutAUsableMainBoard) {
    zelvotest::writeFile(root.at(CMainBoardSimulator::kThermalFile), "45000\n");
    // The reading is divided by ten: 45000 in the file becomes 4500.
    EXPECT_EQ(helper->getMainBoardTemperature(), std::optional<int16_t>(4500));
    EXPECT_EQ(helper->getMainBoardStateFlag(), 1) << "as the main board starts";
    EXPECT_EQ(helper->getMainBoardReportedCount(), 6);
    applyStandardSlots();
    EXPECT_EQ(helper->getMainBoardSlotInfo().inputBoardSlotStartFpga, 16);

    pullMainBoard();
    EXPECT_EQ(helper->getMainBoardSlotInfo().inputBoardSlotStartFpga, 0);
    // The thermal file is still there, so the missing value comes from the missing board. It is no
    // value at all, not a temperature of 0.
    EXPECT_EQ(helper->getMainBoardTemperature(), std::nullopt);
    EXPECT_EQ(helper->getMainBoardStateFlag(), 0);
    EXPECT_EQ(helper->getMainBoardReportedCount(), 0);
}

TEST_F(DeviceSummariesTest, ChipUpgradeStepsAndTheirClearing) {
    applyStandardSlots();
    // An FPGA chip whose upgrade state has erase done, check done and check
    // success (answer bits 4, 2 and 0).
    tagSBoardAnswer a = makeAnswer(16, 0x18);
    a.versionValid = 1;
    a.upgradeState = 0x15;
    tagSBoardChangeRecord record;
    sim->updateSubBoardSimulator(a, record);

    struct Case {
        uint16_t slot;
        uint8_t type, chipType, chipIdx, step;
        bool done;
        const char* log;
    };
    // The first five rows ask one chip for steps 0 to 4, and just the first three are done. The
    // last two rows fail the lookup, first at the board and then at the chip index; both give
    // false and a log line.
    const Case cases[] = {
        {16, 0x18, 1, 0, 0, true, nullptr},
        {16, 0x18, 1, 0, 1, true, nullptr},
        {16, 0x18, 1, 0, 2, true, nullptr},
        {16, 0x18, 1, 0, 3, false, nullptr},
        {16, 0x18, 1, 0, 4, false, nullptr},
        {17, 0x18, 1, 0, 0, false, "Can't find subboard slot: 0x11 type: 0x18"},
        {16, 0x18, 1, 5, 0, false, "Can't find chip index: 0x05 type: 0x01"},
    };
    for (const auto& c : cases) {
        zelvotest::LogCapture log;
        EXPECT_EQ(helper->isChipUpgradeStepDone(c.slot, c.type, c.chipType, c.chipIdx, c.step), c.done)
            << c.slot << "/" << +c.chipIdx << " step " << +c.step;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
    }
    // The same chip as in the first rows. Steps 0 to 2 were true before, so their turning false
    // shows that the clearing worked.
    helper->clearChipUpgradeState(16, 0x18, 1, 0);
    for (uint8_t step = 0; step < 4; ++step) EXPECT_FALSE(helper->isChipUpgradeStepDone(16, 0x18, 1, 0, step));
}

TEST_F(DeviceSummariesTest, ChipVersionsByTypeAndLinkedChips) {
    applyStandardSlots();
    for (uint16_t slot : {16, 18}) {
        tagSBoardAnswer a = makeAnswer(slot, 0x18);
        a.versionValid = 1;
        // The slot goes into the version so that the two boards can be told apart: 0x0110 for slot
        // 16 and 0x0112 for slot 18.
        a.versionC = static_cast<uint16_t>(0x0100 + slot);  // record bytes 13-14
        a.versionD = 2;                                      // record byte 15
        a.versionF = 7;                                      // record byte 6
        tagSBoardChangeRecord record;
        sim->updateSubBoardSimulator(a, record);
    }
    CDeviceSimulatorHelper::ChipVersions versions;
    helper->getChipVersionsByType(0x18, 1, 0, versions);
    ASSERT_EQ(versions.size(), 2u);
    // versionC fills the upper 16 bits and versionD is added below, so slot 16 gives 0x01100002.
    // versionF is kept apart as the second value.
    EXPECT_EQ(versions[16].first, (uint32_t(0x0110) << 16) + 2);
    EXPECT_EQ(versions[16].second, 7);
    EXPECT_EQ(versions[18].first, (uint32_t(0x0112) << 16) + 2);
    // Emptied first, so that entries from the call above cannot be mistaken for results of the
    // next one. Chip index 1 has no versions on either board.
    versions.clear();
    helper->getChipVersionsByType(0x18, 1, 1, versions);
    EXPECT_TRUE(versions.empty());

    // On board type 0x21, chips 0 to 3 of chip type 2 are linked, so asking for 3 returns the
    // whole group. Index 5, chip type 1 or board type 0x23 gives back just the index asked for.
    EXPECT_EQ(CDeviceSimulatorHelper::getLinkedChipIndexes(0x21, 2, 3), (std::set<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(CDeviceSimulatorHelper::getLinkedChipIndexes(0x21, 2, 5), (std::set<uint32_t>{5}));
    EXPECT_EQ(CDeviceSimulatorHelper::getLinkedChipIndexes(0x21, 1, 3), (std::set<uint32_t>{3}));
    EXPECT_EQ(CDeviceSimulatorHelper::getLinkedChipIndexes(0x23, 2, 1), (std::set<uint32_t>{1}));
}
