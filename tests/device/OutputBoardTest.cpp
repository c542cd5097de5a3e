/*
 * Sends answers of fiber boards and net-port boards and checks which ports they create, how these
 * are numbered and which link states they show. An answer goes either through the chassis, which
 * finds or makes the board for it, or straight to the parser of a board already held; the ports
 * are then read back from the board. The slot layout has to be applied before a board is plugged,
 * because port indexes depend on the board's slot. The last test swaps a board for one of another
 * layout in the same slot and compares it with a newly built one, while the settings of ports that
 * remain must survive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

namespace {

// An answer of a fiber section embedded in a host board. Byte 32 is the number of fiber ports and
// byte 36 the net ports on each. From byte 38 follow pairs for each fiber, the second byte of
// which has one link bit per net port. All six pairs are filled whatever the count, so the count
// byte alone decides how many ports appear.
tagSBoardAnswer fiberSection(uint16_t slot, uint8_t fibers, uint8_t netports, uint8_t linkBits = 0) {
    tagSBoardAnswer a = makeAnswer(slot, 0x9A);
    a.embedded = 1;
    a.hostBoard = 0xF0;
    a.set8(32, fibers);
    a.set8(36, netports);
    for (size_t i = 0; i < 6; ++i) {
        a.set8(38 + 2 * i, 1);
        a.set8(39 + 2 * i, linkBits);
    }
    return a;
}

std::set<uint16_t> portIndexes(const std::vector<CNetportSimulator*>& ports) {
    std::set<uint16_t> out;
    for (auto* p : ports) out.insert(p->getPortIdx());
    return out;
}

// Both ends are included: range(0, 5) holds six indexes.
std::set<uint16_t> range(uint16_t from, uint16_t to) {
    std::set<uint16_t> out;
    for (uint16_t i = from; i <= to; ++i) out.insert(i);
    return out;
}

}  // namespace

class OutputBoardTest : public ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        applyStandardSlots();
    }
    // Goes through the chassis, so the first answer for a slot also creates the board. The chassis
    // keeps the board; the pointer is only borrowed.
    CFiberBoardSimulator* plugFiber(uint16_t slot, uint8_t fibers, uint8_t netports) {
        tagSBoardChangeRecord rec;
        sim->updateSubBoardSimulator(fiberSection(slot, fibers, netports), rec);
        return sim->getFiberBoard(slot, 0x9A, false);
    }
};

TEST_F(OutputBoardTest, FiberSectionNumbering) {
    struct Case {
        uint16_t slot;
        // Both slots carry 6 x 4 = 24 net ports. Fiber indexes in slot 25 continue at 6, but its
        // net ports start at 4 and not at 24, so the index ranges of the two boards overlap.
        std::set<uint16_t> fiberIdx, netIdx;
    } cases[] = {{24, range(0, 5), range(0, 23)}, {25, range(6, 11), range(4, 27)}};
    for (const Case& c : cases) {
        CFiberBoardSimulator* board = plugFiber(c.slot, 6, 4);
        ASSERT_NE(board, nullptr) << c.slot;
        std::set<uint16_t> fibers;
        for (auto* f : board->getFiberPorts()) fibers.insert(f->getPortIdx());
        EXPECT_EQ(fibers, c.fiberIdx);
        EXPECT_EQ(portIndexes(board->getNetports()), c.netIdx);
        EXPECT_EQ(board->getNetportCount(), 24u);
        EXPECT_EQ(board->getFiberPortCount(), 6u);
        EXPECT_EQ(board->getNetportCountPerFiberPort(), 4u);
        // With N = 4 net ports a fiber, 13 = 4 x 3 + 1: the second net port of the fourth fiber.
        EXPECT_EQ(board->getNetportByVideoIdx(13)->getVideoIdx(), 13) << "video index N x i + j";
        EXPECT_EQ(board->getFiberPorts()[3]->getVideoIdx(), 3);
        // The status is packed by bytes; the second lowest holds the net ports per fiber, here 4.
        const uint64_t fiberStatus = board->getFiberPorts()[0]->getFiberStatus();
        EXPECT_EQ(fiberStatus & 0xFF, 0x82u);
        EXPECT_EQ((fiberStatus >> 8) & 0xFF, 4u);
        EXPECT_EQ((fiberStatus >> 24) & 0xFF, 1u);
        tagSBoardChangeRecord rec;
        EXPECT_EQ(+sim->updateSubBoardSimulator(fiberSection(c.slot, 6, 4), rec), 0) << "repeat changes nothing";
    }
}

TEST_F(OutputBoardTest, FiberLinkChangesAndRefusals) {
    CFiberBoardSimulator* board = plugFiber(24, 2, 4);
    tagSBoardAnswer a = fiberSection(24, 2, 4);
    // Offset 41 is the link byte of fiber 1, and 0x04 sets its bit 2. That is net port 1 x 4 + 2 =
    // 6, so port 6 shows a link and its neighbour 5 does not.
    a.set8(39 + 2, 0x04);  // fiber port 1, net port j = 2
    EXPECT_EQ(board->parseBoardAnswer(a), 1);
    EXPECT_EQ((board->getNetportByPortIdx(6)->getNetportStatus() >> 24) & 1, 1u);
    EXPECT_EQ((board->getNetportByPortIdx(5)->getNetportStatus() >> 24) & 1, 0u);
    EXPECT_EQ(board->parseBoardAnswer(a), 0);

    LogCapture log;
    // A fiber count above six is refused as a whole, not cut to six: the board keeps its two
    // ports. A count of 0 is refused too.
    EXPECT_EQ(board->parseBoardAnswer(fiberSection(24, 7, 4)), 0);
    EXPECT_TRUE(log.contains("光纤端口数量大于最大数量 6"));
    EXPECT_EQ(board->getFiberPortCount(), 2u);
    EXPECT_EQ(board->parseBoardAnswer(fiberSection(24, 0, 4)), 0);

    sim->getMainBoard(false)->setDisabled(1);
    // Clears the link set above, so the answer does carry a change; the 0 shows that the main
    // board is checked before anything is taken over.
    a.set8(39 + 2, 0);
    EXPECT_EQ(board->parseBoardAnswer(a), 0) << "no usable main board";
}

TEST_F(OutputBoardTest, NetportBoardGroups) {
    auto* board = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(25, 25, 0x84, 0, 5, 1, 0, 0));
    ASSERT_NE(board, nullptr);
    tagSBoardAnswer a = makeAnswer(25, 0x84);
    // A net-port answer has two groups, starting at bytes 32 and 64. In each, the count is at the
    // start, the selector 4 bytes on and the link bits 6 bytes on. The ports of the second group
    // begin at index 2, so bit 0 of its links belongs to port 2.
    a.set8(32, 2);
    a.set16(36, 1);       // selector 1: interface flag clear
    a.set16(38, 0x0002);  // port 1 linked
    a.set8(64, 2);
    a.set16(68, 0);
    a.set16(70, 0x0001);
    EXPECT_EQ(board->parseBoardAnswer(a), 1);
    EXPECT_EQ(portIndexes(board->getNetports()), (std::set<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(board->getNetportByPortIdx(2)->getVideoIdx(), 2);
    EXPECT_EQ((board->getNetportByPortIdx(1)->getNetportStatus() >> 24) & 1, 1u);
    EXPECT_EQ((board->getNetportByPortIdx(2)->getNetportStatus() >> 24) & 1, 1u);
    EXPECT_EQ(board->getNetportByPortIdx(3)->getPortSeq(), 3);
    EXPECT_EQ(board->parseBoardAnswer(a), 0);
    // Takes the link from port 1 and leaves the second group alone; one changed port is enough for
    // the answer to count.
    a.set16(38, 0);
    EXPECT_EQ(board->parseBoardAnswer(a), 1);
    EXPECT_EQ(board->getFiberPortCount(), 0u);
    EXPECT_FALSE(board->isFiberBoard());
}

TEST_F(OutputBoardTest, GroupOfTheFirstBoundPort) {
    CFiberBoardSimulator* board = plugFiber(24, 2, 2);
    EXPECT_EQ(board->getOutputGroup(), nullptr);
    COutputGroup* g = helper->addOutputGroup(0, 1, 0);
    // Ports 0 to 2 stay unbound, so the board has to look past them to find the group.
    board->getNetportByPortIdx(3)->setOutputGroup(g);
    EXPECT_EQ(board->getOutputGroup(), g);
    // Only the 2 x 2 net ports are counted; the fiber ports are not among the output ports.
    EXPECT_EQ(board->getOutputPorts().size(), 4u);
    // Net port 1 has video index 1 as well (2 x 0 + 1), so this pins that fiber ports are searched
    // first.
    EXPECT_EQ(board->findPortByVideoIdx(1), board->getFiberPorts()[1]);
}

TEST_F(OutputBoardTest, OutOfRangeBoardsDisabledButSectionsKept) {
    // Slot 30 lies outside the output slots and 26 does not, so the same board type is disabled in
    // one and usable in the other. The embedded section is exempt and stays usable even in slot
    // 31.
    EXPECT_FALSE(sim->createSubBoard(30, 30, 0x84, 0, 5, 1, 0, 0)->isUsable());
    EXPECT_TRUE(sim->createSubBoard(31, 31, 0x9A, 0, 5, 1, 1, 0xF0)->isUsable());
    EXPECT_TRUE(sim->createSubBoard(26, 26, 0x84, 0, 5, 1, 0, 0)->isUsable());
}

TEST_F(OutputBoardTest, DumpNamesTheFamily) {
    CFiberBoardSimulator* board = plugFiber(24, 1, 2);
    const auto j = board->dumpToJson();
    EXPECT_EQ(j["name"], "Fiber Boards");
    // One fiber with two net ports: the fiber port itself is not listed.
    EXPECT_EQ(j["output_ports"].size(), 2u);
    EXPECT_EQ(j["output_ports"][0]["name"], "netport");
}

namespace {

// What a board reports of a port and numbers it by: a port swapped in must
// read as the port a new board of that answer makes.
struct PortShape {
    uint8_t videoType, videoIdx;
    uint16_t portIdx, portSeq, fobIdx;
    uint64_t status;
    // Compares every field, the status included, so a port with the right numbers but a stale link
    // state does not match.
    bool operator==(const PortShape&) const = default;
};

// Lists fiber ports first and net ports after them. The results are compared as vectors, so the
// order of the ports has to agree too, not just their set.
std::vector<PortShape> shapeOf(const COutputBoardSimulator& board) {
    std::vector<PortShape> out;
    auto add = [&](const COutputPortSimulator* p, uint64_t status) {
        out.push_back({p->getVideoType(), p->getVideoIdx(), p->getPortIdx(), p->getPortSeq(), p->getFobIdx(), status});
    };
    if (const auto* fiber = dynamic_cast<const CFiberBoardSimulator*>(&board))
        for (const CFiberPortSimulator* f : fiber->getFiberPorts()) add(f, f->getFiberStatus());
    for (COutputPortSimulator* p : board.getOutputPorts()) add(p, static_cast<CNetportSimulator*>(p)->getNetportStatus());
    return out;
}

// The second group always starts at port 2, whatever the first one holds. Counts 4 and 2 therefore
// make four ports and not six, while a second count of 0 adds none.
tagSBoardAnswer netportAnswer(uint16_t slot, uint8_t first, uint8_t second) {
    tagSBoardAnswer a = makeAnswer(slot, 0x84);
    a.set8(32, first);
    a.set16(38, 0xFFFF);
    a.set8(64, second);
    a.set16(70, 0xFFFF);  // the groups overlap on ports 2 and 3: the same links
    return a;
}

}  // namespace

// A board pulled and another of the same type but another port layout
// plugged in its place while running: its ports are those a new board of
// that answer gets (as a start makes them), and the ports whose index it
// still has keep what the device set on them, as the board's document keys
// them by port index.
TEST_F(OutputBoardTest, ABoardOfAnotherLayoutPluggedInPlaceGetsThePortsANewBoardGets) {
    COutputGroup* screen = helper->addOutputGroup(0, 1, 0);
    // Every output port off, and each port the board has switched on again.
    helper->getProcessorParam().setOutputPortsDisabled(1);
    const struct Case {
        const char* what;
        tagSBoardAnswer before, after;
    } cases[] = {
        {"more net ports a fiber", fiberSection(24, 6, 2, 0x03), fiberSection(24, 6, 4, 0x0F)},
        {"fewer net ports a fiber", fiberSection(24, 6, 4, 0x0F), fiberSection(24, 6, 2, 0x01)},
        {"fewer fiber ports", fiberSection(24, 6, 2, 0x03), fiberSection(24, 4, 2, 0x03)},
        {"more fiber ports at the second position", fiberSection(25, 2, 2, 0x03), fiberSection(25, 6, 2, 0x03)},
        {"another net port count at the second position", fiberSection(25, 6, 2), fiberSection(25, 6, 3)},
        {"a net-port board with fewer ports", netportAnswer(26, 4, 2), netportAnswer(26, 2, 0)},
        {"a net-port board with more ports", netportAnswer(26, 1, 0), netportAnswer(26, 4, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tagSBoardChangeRecord rec;
        sim->updateSubBoardSimulator(c.before, rec);
        auto* board = sim->getLedOutputBoard(c.before.slot, c.before.boardType, false);
        ASSERT_NE(board, nullptr);
        // The port indexes the board has before the swap; they decide below which ports must keep
        // their settings and which must look new.
        std::set<uint16_t> held;
        for (COutputPortSimulator* p : board->getOutputPorts()) {
            auto* net = static_cast<CNetportSimulator*>(p);
            held.insert(net->getPortIdx());
            // Each setting gets a value a new port would not have, and the brightness differs from
            // port to port: port 5 gets 105. Settings carried over to the wrong index would show.
            net->setBright(static_cast<uint16_t>(100 + net->getPortIdx()));
            net->setDisable(0);
            net->setNetportArea({net->getPortIdx(), 2, 3, 4, 0});
            net->setBackup(1);
            const uint8_t card[10] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 0};
            net->setComplexLayout(1, card, sizeof card);
            net->setOutputGroup(screen);
        }

        tagSBoardAnswer pull = c.before;
        // Same answer with the valid flag cleared: the board counts as pulled, but its object
        // stays in the chassis and is used again for the next answer.
        pull.validFlag = 0;
        sim->updateSubBoardSimulator(pull, rec);
        // The result is a set of flags, so only the board bit is tested; other bits may be set
        // with it.
        EXPECT_NE(sim->updateSubBoardSimulator(c.after, rec) & BoardChange_Board, 0) << "the board changed";
        ASSERT_EQ(sim->getLedOutputBoard(c.after.slot, c.after.boardType, false), board) << "plugged back, not made";

        // A board of that answer as a start makes it.
        const uint16_t slot = c.after.slot;
        // Built outside the chassis, so it does not take the slot from the board under test. It
        // parses the new answer once and has no earlier layout to carry over.
        std::unique_ptr<COutputBoardSimulator> fresh;
        if (c.after.boardType == 0x9A)
            fresh = std::make_unique<CFiberBoardSimulator>(slot, slot, 0x9A, 0, 5, 1, 1, 0xF0);
        else
            fresh = std::make_unique<CNetportBoardSimulator>(slot, slot, 0x84, 0, 5, 1, 0, 0);
        fresh->parseBoardAnswer(c.after);
        EXPECT_EQ(shapeOf(*board), shapeOf(*fresh)) << "ports other than a new board's";
        EXPECT_EQ(board->getNetportCountPerFiberPort(), fresh->getNetportCountPerFiberPort());

        for (COutputPortSimulator* p : board->getOutputPorts()) {
            auto* net = static_cast<CNetportSimulator*>(p);
            SCOPED_TRACE(::testing::Message() << "net port " << net->getPortIdx());
            // In the first case the board goes from 6 x 2 to 6 x 4 net ports: indexes 0 to 11 were
            // there before and keep their settings, 12 to 23 are new.
            if (held.count(net->getPortIdx())) {
                EXPECT_EQ(net->getBright(), 100 + net->getPortIdx());
                EXPECT_EQ(net->getDisable(), 0);
                EXPECT_EQ(net->getNetportArea().x, uint32_t{net->getPortIdx()});
                EXPECT_TRUE(net->isBackup());
                EXPECT_EQ(net->getComplexLayout().rcvCardCnt, 1);
                // Entry 7 is byte 7 of the card array set before the swap, a 4, so the layout's
                // contents are checked as well as its count.
                EXPECT_EQ(net->getComplexLayout().entries[7], 4);
                EXPECT_EQ(net->getOutputGroup(), screen);
            } else {
                EXPECT_EQ(net->getBright(), 10000) << "a port the board did not have starts as a new one";
                EXPECT_EQ(net->getComplexLayout().rcvCardCnt, 0);
                EXPECT_EQ(net->getDisable(), 1) << "the device's switch of every port, as a start gives it";
            }
        }
        // A start binds the ports to the screen that held them (its load binds
        // every port it binds at all): a port the board did not have is no
        // exception.
        std::vector<std::pair<COutputPortSimulator*, COutputGroup*>> bound;
        // The groups are noted before the screen binds its ports again. A port the swap had left
        // unbound, or bound elsewhere, would then differ from its noted group.
        for (COutputPortSimulator* p : board->getOutputPorts()) bound.emplace_back(p, p->getOutputGroup());
        screen->bindOutputPorts();
        for (const auto& [port, group] : bound)
            EXPECT_EQ(group, port->getOutputGroup()) << "net port " << port->getPortIdx() << " bound otherwise than at a start";
        // Shows that the new layout was stored in full; a remainder of the old one would make each
        // repeat count as a change.
        EXPECT_EQ(board->parseBoardAnswer(c.after), 0) << "the same answer again changes nothing";
    }
}
