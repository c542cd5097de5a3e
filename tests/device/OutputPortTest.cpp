/*
 * Tests the simulated output ports: how a simple grid is turned into a receiving card table, how
 * custom tables are checked and stored, what resets keep, and how status values are packed into
 * words. Most of it uses ports built without a board; the last test takes one from the chassis to
 * check its location. The layout tests decode the raw big-endian table through small helpers, so
 * they check the bytes the port holds and not just a summary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

namespace {

// Corners of one card in pixels. The second corner is exclusive: a 128 x 64 card at the origin is
// {0, 0, 128, 64}, and its right neighbour starts at 128.
struct Card {
    uint16_t x0, y0, x1, y1;
    bool operator==(const Card& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

// An entry is 10 bytes, of which the first eight are four 16-bit values with the high byte first.
// Bytes 0 1 0 2 0 3 0 4 decode to {1, 2, 3, 4}; the last two bytes are not looked at.
Card cardAt(const tagSRcvCardLayout& l, size_t n) {
    const uint8_t* e = l.entries + n * 10;
    auto be = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); };
    return {be(e), be(e + 2), be(e + 4), be(e + 6)};
}

tagSSimpleLayoutParam grid(uint8_t connection, uint16_t rows, uint16_t cols, uint16_t w = 128, uint16_t h = 64) {
    tagSSimpleLayoutParam p{};
    p.connection = connection;
    p.rows = rows;
    p.columns = cols;
    p.cardWidth = w;
    p.cardHeight = h;
    return p;
}

}  // namespace

TEST(OutputPort, SimpleLayoutWalkingOrders) {
    const uint16_t W = 128, H = 64;
    // Expected (column, row) of the first four cards of a 2 x 3 grid.
    struct Case {
        // Even values walk along rows and odd ones along columns, turning round at each end. The
        // pairs 0-1, 2-3, 4-5 and 6-7 start at the top left, top right, bottom left and bottom
        // right. For connection 5 the third card is column 1, row 0, so its corners are {128, 0,
        // 256, 64}.
        uint8_t connection;
        std::vector<std::pair<int, int>> cells;
    } cases[] = {
        {0, {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}},
        {1, {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {2, 0}, {2, 1}}},
        {2, {{2, 0}, {1, 0}, {0, 0}, {0, 1}, {1, 1}, {2, 1}}},
        {3, {{2, 0}, {2, 1}, {1, 1}, {1, 0}, {0, 0}, {0, 1}}},
        {4, {{0, 1}, {1, 1}, {2, 1}, {2, 0}, {1, 0}, {0, 0}}},
        {5, {{0, 1}, {0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 0}}},
        {6, {{2, 1}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {2, 0}}},
        {7, {{2, 1}, {2, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}},
    };
    for (const Case& c : cases) {
        tagSRcvCardLayout l{};
        CNetportSimulator::calSimpleLayout(grid(c.connection, 2, 3, W, H), l);
        EXPECT_EQ(+l.rcvCardCnt, 60);
        for (size_t n = 0; n < c.cells.size(); ++n) {
            const auto [col, row] = c.cells[n];
            // The casts are required: the products are int, and braces do not allow narrowing to
            // uint16_t.
            const Card expect{uint16_t(col * W), uint16_t(row * H), uint16_t(col * W + W), uint16_t(row * H + H)};
            EXPECT_EQ(cardAt(l, n), expect) << "connection " << int(c.connection) << " card " << n;
        }
        // The table is filled to its full 60 entries, and the count says 60 even for six real
        // cards. Unused entries repeat the first card.
        for (size_t n = 6; n < 60; ++n) ASSERT_EQ(cardAt(l, n), cardAt(l, 0)) << "card " << n;
    }
}

TEST(OutputPort, SimpleLayoutCapsAtSixtyCards) {
    tagSRcvCardLayout l{};
    // 7 x 9 would be 63 cards, more than the table holds, so columns are reduced and rows are
    // kept.
    CNetportSimulator::calSimpleLayout(grid(0, 7, 9), l);
    // 7 rows of 60 / 7 = 8 columns: 56 cards, then copies of the first.
    EXPECT_EQ(cardAt(l, 7), (Card{7 * 128, 0, 8 * 128, 64}));
    EXPECT_EQ(cardAt(l, 8), (Card{7 * 128, 64, 8 * 128, 128})) << "second row starts at the right end";
    EXPECT_EQ(cardAt(l, 55).y0, 6 * 64);
    for (size_t n = 56; n < 60; ++n) EXPECT_EQ(cardAt(l, n), cardAt(l, 0));

    // With 70 rows, 60 / 70 is 0 columns and no card is placed. The entry already in slot 0 is
    // then copied to the other slots, including its last two bytes, so prior contents matter here.
    tagSRcvCardLayout stored{};
    const uint8_t first[10] = {0, 1, 0, 2, 0, 3, 0, 4, 9, 9};
    std::memcpy(stored.entries, first, 10);
    CNetportSimulator::calSimpleLayout(grid(0, 70, 2), stored);
    for (size_t n = 0; n < 60; ++n) ASSERT_EQ(std::memcmp(stored.entries + n * 10, first, 10), 0) << n;
    EXPECT_EQ(+stored.rcvCardCnt, 60);
}

TEST(OutputPort, SimpleAndComplexLayoutSetters) {
    CNetportSimulator port(0x82, 0, 0, nullptr, 0, 0);
    EXPECT_EQ(port.setSimpleLayout(grid(0, 2, 3)), 1);
    EXPECT_EQ(port.setSimpleLayout(grid(0, 2, 3)), 0);
    EXPECT_EQ(port.setSimpleLayout(grid(9, 2, 3)), 0) << "an unknown connection only copies the first card";

    uint8_t data[601] = {1, 2, 3};
    // Taken by value, so it still shows the old table after later setters have changed the port.
    const tagSRcvCardLayout before = port.getComplexLayout();
    // Each call breaks one limit: more than 60 cards, more than 600 bytes (60 entries of 10), or
    // no data. All must return 0 and leave the table as it was.
    EXPECT_EQ(port.setComplexLayout(61, data, 10), 0);
    EXPECT_EQ(port.setComplexLayout(2, data, 601), 0);
    EXPECT_EQ(port.setComplexLayout(2, nullptr, 10), 0);
    EXPECT_EQ(std::memcmp(&before, &port.getComplexLayout(), sizeof(before)), 0);
    EXPECT_EQ(port.setComplexLayout(2, data, 3), 1);
    EXPECT_EQ(port.setComplexLayout(2, data, 3), 0);
    EXPECT_EQ(+port.getComplexLayout().rcvCardCnt, 2);
    // What the simple layout left beyond the new cards goes: the saved form
    // loads the counted cards only, so a start holds nothing more.
    ASSERT_NE(before.entries[11], 0);
    // Points into the port's own table, so it also sees the result of the next setter. Byte 11 of
    // the old table was the low byte of the second card's x0, 128, which proves there was
    // something to clear.
    const uint8_t* entries = port.getComplexLayout().entries;
    EXPECT_EQ(std::count(entries + 3, entries + 600, 0), 597) << "the table past the cards sent is cleared";
    // Twenty bytes are sent but one card allows ten, so zeros must fill bytes 10 to 599, which is
    // 590 of them. The count going from 2 to 1 is what makes this a change.
    EXPECT_EQ(port.setComplexLayout(1, data, 20), 1) << "one card counted: the second sent is not kept";
    EXPECT_EQ(std::count(entries + 10, entries + 600, 0), 590);
}

TEST(OutputPort, ResetsKeepFiberAreas) {
    tagSNetportArea area{10, 20, 300, 400, 0};
    CNetportSimulator net(0x82, 0, 0, nullptr, 0, 5);
    CFiberPortSimulator fiber(0x81, 0, 0, nullptr, 0, 0, 0, 0, 2);
    // Both kinds go through the same steps by base pointer, yet the outcome differs: the netport
    // loses its area and the fiber port keeps it.
    for (COutputPortSimulator* p : std::vector<COutputPortSimulator*>{&net, &fiber}) {
        EXPECT_EQ(p->setNetportArea(area), 1);
        EXPECT_EQ(p->setNetportArea(area), 0);
        p->setBright(5);
        p->setDisable(1);
        p->resetParam(false);
        EXPECT_EQ(p->getBright(), 10000);
        EXPECT_EQ(p->getDisable(), 0);
    }
    EXPECT_EQ(+net.getNetportArea().width, 0u);
    EXPECT_EQ(+fiber.getNetportArea().width, 300u);

    net.setNetportArea(area);
    net.setSimpleLayout(grid(0, 1, 1));
    net.setBackup(1);
    // With true both the area and the card layout survive, but the backup flag is still cleared.
    // With false the layout and area are emptied as well.
    net.resetNetportParam(true);
    EXPECT_EQ(+net.getNetportArea().width, 300u) << "kept";
    EXPECT_EQ(+net.getComplexLayout().rcvCardCnt, 60);
    EXPECT_FALSE(net.isBackup());
    net.resetNetportParam(false);
    EXPECT_EQ(+net.getComplexLayout().rcvCardCnt, 0);
    EXPECT_EQ(+net.getNetportArea().width, 0u);
}

TEST(OutputPort, FiberPortCarriesNumberedNetports) {
    CFiberPortSimulator fiber(0x81, 2, 2, nullptr, 8, 8, 20, 8, 4);
    EXPECT_FALSE(fiber.isBackup());
    ASSERT_EQ(fiber.getNetportCount(), 4u);
    // Netports are numbered upwards from the fiber port's bases. The third has offset 2, giving
    // port 20 + 2 = 22 and video 8 + 2 = 10; the last of the four is port 23, so 24 finds nothing.
    CNetportSimulator* third = fiber.findNetportByPortIdx(22);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->getVideoIdx(), 10);
    EXPECT_EQ(third->getPortSeq(), 10);
    EXPECT_EQ(third->getFobIdx(), 8);
    EXPECT_EQ(third->getVideoType(), 0x82);
    EXPECT_EQ(fiber.findNetportByVideoIdx(11), fiber.findNetportByPortIdx(23));
    EXPECT_EQ(fiber.findNetportByPortIdx(24), nullptr);
}

TEST(OutputPort, StatusAndPreviewWords) {
    CNetportSimulator net(0x82, 3, 0, nullptr, 0, 3);
    EXPECT_EQ(net.setNetportStatus({{0, 0, 1, 1, 0}}), 1);
    EXPECT_EQ(net.setNetportStatus({{0, 0, 1, 1, 0}}), 0);
    // The first value takes the lowest byte, so the two ones in third and fourth place land in
    // bits 16 to 31.
    EXPECT_EQ(net.getNetportStatus(), 0x0101'0000ull);
    EXPECT_EQ(net.getInterfaceKind(), 1);

    CVideoOutputPortSimulator video(0xB0, 0, 0, nullptr);
    EXPECT_EQ(video.setPreviewDisplayInfo({1, 2, 0x0310, 0x18, 0x22, 5}), 1);
    EXPECT_EQ(video.setPreviewDisplayInfo({1, 2, 0x0310, 0x18, 0x22, 5}), 0);
    // Packed from the low end in argument order: 1 and 2 take a byte each, 0x0310 takes 16 bits,
    // then come 0x18, 0x22 and 5.
    EXPECT_EQ(video.getPreviewDisplayInfo(), 0x0005'2218'0310'0201ull);
    EXPECT_EQ(video.setPreviewLoadPresetInfo({1, 2, 3}), 1);
    EXPECT_EQ(video.getPreviewLoadPresetInfo(), 0x030201u);
}

class OutputPortBoardTest : public ChassisTest {};

TEST_F(OutputPortBoardTest, LocationNamesBoardAndPort) {
    CVideoOutputPortSimulator* port = sim->getPreviewBoard(false)->getOutputPort(0);
    ASSERT_NE(port, nullptr);
    // The ull suffixes are needed: shifting a 32-bit int by 32 is undefined, and the port part
    // sits above bit 31.
    EXPECT_EQ(port->getPortLocation(), 0xC0ull | 0xC0ull << 16 | 0xB0ull << 32);
}
