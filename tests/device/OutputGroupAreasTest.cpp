/*
 * Checks how an output group turns the ports of simulated boards into a list of port areas plus
 * one summary joint, and how that list is edited afterwards. A typical test creates boards first,
 * then a group, then runs the init call, which reads the boards present at that moment, sets each
 * used port's back pointer to the group and fills the areas. Other tests skip the boards and add
 * areas by hand to look at id numbering, updates and return values. The getters' results are
 * compared as snapshots, so they are fetched again after a change.
 */
#include <gtest/gtest.h>

#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class OutputGroupAreasTest : public ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        applyStandardSlots();
    }
    CNetportBoardSimulator* netBoard(uint16_t slot, int ports) {
        // The cast is unchecked: board type 0x84 has to be one for which the simulator really
        // creates a CNetportBoardSimulator.
        auto* b = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(slot, slot, 0x84, 0, 5, 1, 0, 0));
        // Port i gets index i, which is what getNetportByPortIdx and an area's videoIdx refer to
        // later.
        for (int i = 0; i < ports; ++i) b->addNetport(0x82, static_cast<uint8_t>(i), 0, static_cast<uint16_t>(i));
        return b;
    }
};

TEST_F(OutputGroupAreasTest, DefaultLayoutOfOneSixteenPortBoard) {
    CNetportBoardSimulator* board = netBoard(24, 16);
    COutputGroup g(0, 1, 0);
    g.outputGroupOutputInfoInit();
    const auto areas = g.getOutputPortAreas();
    ASSERT_EQ(areas.size(), 12u);
    const tagSOGPortJoint j = g.getOutputPortJoint();
    // The unary plus makes a promoted temporary of the field, so EXPECT_EQ binds no reference to
    // the field itself and byte-sized values print as numbers.
    EXPECT_EQ(+j.portCnt, 12);
    EXPECT_EQ(+j.flag, 1);
    EXPECT_EQ(+j.lineCnt, 1);
    EXPECT_EQ(+j.columnCnt, 12);
    // The joint says 1 line by 12 columns, but positions do not form one row: ports 1 and 5 share
    // x 416, and their y values, 312 and 624, are one area height apart.
    EXPECT_EQ(+areas[5].x, 416);
    EXPECT_EQ(+areas[5].y, 624);
    EXPECT_EQ(+areas[5].width, 416u);
    EXPECT_EQ(+areas[5].height, 312u);
    EXPECT_EQ(+areas[1].x, 416);
    EXPECT_EQ(+areas[1].y, 312);
    EXPECT_EQ(+areas[5].boardSlot, 24);
    // Without the cast a signed byte holding 0x84 would compare as -124.
    EXPECT_EQ(uint8_t(areas[5].boardType), 0x84);
    EXPECT_EQ(uint8_t(areas[5].videoType), 0x82);
    EXPECT_EQ(+areas[5].videoIdx, 5);
    EXPECT_EQ(board->getNetportByPortIdx(11)->getOutputGroup(), &g);
    EXPECT_EQ(board->getNetportByPortIdx(12)->getOutputGroup(), nullptr) << "at most 12 ports a board";
    for (size_t i = 1; i < areas.size(); ++i) EXPECT_EQ(+areas[i].id, areas[i - 1].id + 1);
}

// Areas are listed board after board, so with two boards of 4 ports, area 4 is port 0 of slot 25.
// Positions restart there, while the joint adds up: 4 + 4 = 8 columns, with the disabled board
// left out.
TEST_F(OutputGroupAreasTest, EveryBoardStartsAtTheOrigin) {
    netBoard(24, 4);
    netBoard(25, 4);
    auto* unusable = netBoard(30, 4);  // outside the output slots: disabled
    COutputGroup g(0, 1, 0);
    g.outputGroupOutputInfoInit();
    const auto areas = g.getOutputPortAreas();
    ASSERT_EQ(areas.size(), 8u);
    EXPECT_EQ(+areas[4].x, 0);
    EXPECT_EQ(+areas[4].y, 0);
    EXPECT_EQ(+areas[4].boardSlot, 25);
    EXPECT_EQ(+g.getOutputPortJoint().columnCnt, 8);
    EXPECT_EQ(unusable->getNetportByPortIdx(0)->getOutputGroup(), nullptr);
}

TEST_F(OutputGroupAreasTest, NoAreasForCanvasTypeTwoOrAnLcdGroup) {
    netBoard(24, 4);
    COutputGroup noPorts(0, 1, 2), lcd(1, 0, 0);
    noPorts.outputGroupOutputInfoInit();
    lcd.outputGroupOutputInfoInit();
    EXPECT_EQ(noPorts.getOutputPortAreaCount(), 0u);
    EXPECT_EQ(+noPorts.getOutputPortJoint().portCnt, 0);
    EXPECT_EQ(+noPorts.getOutputPortJoint().lineCnt, 0);
    EXPECT_EQ(lcd.getOutputPortAreaCount(), 0u) << "video output boards get no objects";
    EXPECT_EQ(+lcd.getOutputPortJoint().columnCnt, 0);
    // Binding alone must skip this group too, so the board at slot 24 still has no group
    // afterwards.
    noPorts.bindOutputPorts();
    EXPECT_EQ(sim->getLedOutputBoard(24, 0x84, true)->getOutputGroup(), nullptr);
}

// With N as the first id, b gets N + 1 and a's new area N + 2: clearing a list gives no id back.
// Passing true keeps the caller's id, here 42.
TEST_F(OutputGroupAreasTest, AreaIdsKeepRisingAcrossGroupsAndResets) {
    COutputGroup a(0, 1, 0), b(1, 1, 0);
    a.addOutputPortArea({}, false);
    b.addOutputPortArea({}, false);
    a.clearOutputPortAreas();
    a.addOutputPortArea({}, false);
    const uint32_t first = b.getOutputPortAreas()[0].id;
    // Just a lower bound, because the counter is shared between groups and earlier tests may have
    // raised it.
    EXPECT_GE(first, 6655u);
    EXPECT_EQ(+a.getOutputPortAreas()[0].id, first + 1);
    tagSOGOutputPortArea kept{};
    kept.id = 42;
    a.addOutputPortArea(kept, true);
    EXPECT_EQ(+a.getOutputPortAreas()[1].id, 42u);
}

// Loading id first + 100 moves the counter to first + 101, so that a later new area cannot collide
// with a loaded one. Following UINT32_MAX in the same way would restart the ids at 0.
TEST_F(OutputGroupAreasTest, NewIdsPassTheIdsOfLoadedAreas) {
    COutputGroup g(0, 1, 0), loaded(1, 1, 0);
    g.addOutputPortArea({}, false);
    const uint32_t first = g.getOutputPortAreas()[0].id;
    tagSOGOutputPortArea kept{};
    kept.id = first + 100;
    loaded.addOutputPortArea(kept, true);
    kept.id = UINT32_MAX;
    loaded.addOutputPortArea(kept, true);  // must not wrap the counter
    kept.id = first + 50;
    loaded.addOutputPortArea(kept, true);  // below the counter: nothing moves
    g.addOutputPortArea({}, false);
    EXPECT_EQ(+g.getOutputPortAreas()[1].id, first + 101);
}

TEST_F(OutputGroupAreasTest, AreaEditing) {
    COutputGroup g(0, 1, 0);
    tagSOGOutputPortArea a{};
    a.id = 7;
    a.videoIdx = 3;
    g.addOutputPortArea(a, true);
    a.x = 100;
    EXPECT_EQ(g.updateOutputPortArea(7, a), 1);
    // The stored area already equals the argument, so 0 here means no change; the next line gets
    // the same 0 for an unknown id.
    EXPECT_EQ(g.updateOutputPortArea(7, a), 0);
    EXPECT_EQ(g.updateOutputPortArea(8, a), 0);
    tagSOGOutputPortArea out{};
    // The port index sits at bit 40 of the key. The low 16 bits are filled with ones to show that
    // they do not disturb the match.
    EXPECT_EQ(g.getOutputPortAreaByPort(uint64_t(3) << 40 | 0xFFFF, out), 1) << "only the port index is compared";
    EXPECT_EQ(+out.x, 100);
    EXPECT_EQ(g.getOutputPortAreaByPort(uint64_t(4) << 40, out), 0);
    EXPECT_EQ(g.deleteOutputPortArea(8), 0);
    EXPECT_EQ(g.deleteOutputPortArea(7), 1);
    EXPECT_EQ(g.getOutputPortAreaCount(), 0u);

    // Areas loaded from a file may share an id: an update passes over the one
    // that already matches and rewrites the next.
    tagSOGOutputPortArea other = a;
    other.x = 5;
    g.addOutputPortArea(a, true);
    g.addOutputPortArea(other, true);
    EXPECT_EQ(g.updateOutputPortArea(7, a), 1);
    EXPECT_EQ(+g.getOutputPortAreas()[1].x, 100);
    // Both entries with id 7 now equal the argument, so nothing is left to rewrite.
    EXPECT_EQ(g.updateOutputPortArea(7, a), 0);
}

// Setting the joint also empties the area list, even when the joint itself is unchanged, so areas
// that are still needed must be read before the call.
TEST_F(OutputGroupAreasTest, PortJointSetterReportsLostAreas) {
    COutputGroup g(0, 1, 0);
    const tagSOGPortJoint same = g.getOutputPortJoint();
    EXPECT_EQ(g.setOutputPortJoint(same), 0) << "nothing changed, nothing lost";
    g.addOutputPortArea({}, false);
    EXPECT_EQ(g.setOutputPortJoint(same), 1) << "the areas were emptied: a change to save and report";
    EXPECT_EQ(g.getOutputPortAreaCount(), 0u);
    // The list is empty by now, so this 1 comes from the changed joint alone.
    EXPECT_EQ(g.setOutputPortJoint({4, 1, 2, 2}), 1);
    EXPECT_EQ(+g.getOutputPortJoint().columnCnt, 2);
}

TEST_F(OutputGroupAreasTest, BindingOnlyLeavesAreasAlone) {
    CNetportBoardSimulator* board = netBoard(24, 2);
    COutputGroup g(0, 1, 0);
    g.addOutputPortArea({}, false);
    g.bindOutputPorts();
    EXPECT_EQ(board->getNetportByPortIdx(1)->getOutputGroup(), &g);
    // Still the one area added by hand, although two ports were bound.
    EXPECT_EQ(g.getOutputPortAreaCount(), 1u);
}

// One call rebuilds both lists, without a separate init call: nine layers and one area for each of
// the two ports.
TEST_F(OutputGroupAreasTest, ResetLayersAndAreas) {
    netBoard(24, 2);
    COutputGroup g(0, 1, 0);
    g.resetLayersAndOutputAreas();
    EXPECT_EQ(g.getOGLayers().size(), 9u);
    EXPECT_EQ(g.getOutputPortAreaCount(), 2u);
}
