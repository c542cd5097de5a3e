#include <gtest/gtest.h>

#include <set>

#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

namespace {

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
    CFiberBoardSimulator* plugFiber(uint16_t slot, uint8_t fibers, uint8_t netports) {
        tagSBoardChangeRecord rec;
        sim->updateSubBoardSimulator(fiberSection(slot, fibers, netports), rec);
        return sim->getFiberBoard(slot, 0x9A, false);
    }
};

TEST_F(OutputBoardTest, FiberSectionNumbering) {
    struct Case {
        uint16_t slot;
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
        EXPECT_EQ(board->getNetportByVideoIdx(13)->getVideoIdx(), 13) << "video index N x i + j";
        EXPECT_EQ(board->getFiberPorts()[3]->getVideoIdx(), 3);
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
    a.set8(39 + 2, 0x04);  // fiber port 1, net port j = 2
    EXPECT_EQ(board->parseBoardAnswer(a), 1);
    EXPECT_EQ((board->getNetportByPortIdx(6)->getNetportStatus() >> 24) & 1, 1u);
    EXPECT_EQ((board->getNetportByPortIdx(5)->getNetportStatus() >> 24) & 1, 0u);
    EXPECT_EQ(board->parseBoardAnswer(a), 0);

    LogCapture log;
    EXPECT_EQ(board->parseBoardAnswer(fiberSection(24, 7, 4)), 0);
    EXPECT_TRUE(log.contains("光纤端口数量大于最大数量 6"));
    EXPECT_EQ(board->getFiberPortCount(), 2u);
    EXPECT_EQ(board->parseBoardAnswer(fiberSection(24, 0, 4)), 0);

    sim->getMainBoard(false)->setDisabled(1);
    a.set8(39 + 2, 0);
    EXPECT_EQ(board->parseBoardAnswer(a), 0) << "no usable main board";
}

TEST_F(OutputBoardTest, NetportBoardGroups) {
    auto* board = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(25, 25, 0x84, 0, 5, 1, 0, 0));
    ASSERT_NE(board, nullptr);
    tagSBoardAnswer a = makeAnswer(25, 0x84);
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
    a.set16(38, 0);
    EXPECT_EQ(board->parseBoardAnswer(a), 1);
    EXPECT_EQ(board->getFiberPortCount(), 0u);
    EXPECT_FALSE(board->isFiberBoard());
}

TEST_F(OutputBoardTest, GroupOfTheFirstBoundPort) {
    CFiberBoardSimulator* board = plugFiber(24, 2, 2);
    EXPECT_EQ(board->getOutputGroup(), nullptr);
    COutputGroup* g = helper->addOutputGroup(0, 1, 0);
    board->getNetportByPortIdx(3)->setOutputGroup(g);
    EXPECT_EQ(board->getOutputGroup(), g);
    EXPECT_EQ(board->getOutputPorts().size(), 4u);
    EXPECT_EQ(board->findPortByVideoIdx(1), board->getFiberPorts()[1]);
}

TEST_F(OutputBoardTest, OutOfRangeBoardsDisabledButSectionsKept) {
    EXPECT_FALSE(sim->createSubBoard(30, 30, 0x84, 0, 5, 1, 0, 0)->isUsable());
    EXPECT_TRUE(sim->createSubBoard(31, 31, 0x9A, 0, 5, 1, 1, 0xF0)->isUsable());
    EXPECT_TRUE(sim->createSubBoard(26, 26, 0x84, 0, 5, 1, 0, 0)->isUsable());
}

TEST_F(OutputBoardTest, DumpNamesTheFamily) {
    CFiberBoardSimulator* board = plugFiber(24, 1, 2);
    const auto j = board->dumpToJson();
    EXPECT_EQ(j["name"], "Fiber Boards");
    EXPECT_EQ(j["output_ports"].size(), 2u);
    EXPECT_EQ(j["output_ports"][0]["name"], "netport");
}
