// Flash, low-level upgrade and receiving-card frames, sent at once and taken
// by the recording links.
#include <gtest/gtest.h>

#include "fpga/FlashFrames.h"
#include "fpga/RcvFrames.h"
#include "tests/fpga/FrameTestFixture.h"
#include "tests/support/HostClient.h"
#include "tests/support/LogCapture.h"

using namespace frametest;
using namespace std::chrono_literals;

namespace {

// Tests note the link's frame count, make their calls and then take what was added. Refused calls
// are mixed in between: they must add nothing, or the number and order of the frames checked
// afterwards would be off.
class FlashAndRcvFrames : public ChassisFrameTest {
protected:
    // What the raw Ethernet link took since `before`, after a short quiet spell.
    std::vector<FrameWrapperPtr> lanSince(size_t before, size_t expected) {
        // The wait ends as soon as the expected number is there. The pause after it gives a
        // surplus frame time to arrive, so that the size check in the test can catch it.
        EXPECT_TRUE(links[EOutputLink::FpgaLan].waitForCount(before + expected));
        std::this_thread::sleep_for(50ms);
        std::vector<FrameWrapperPtr> out;
        const auto sent = links[EOutputLink::FpgaLan].sent();
        for (size_t i = before; i < sent.size(); ++i) out.push_back(sent[i].sfw);
        return out;
    }
    size_t lanCount() { return links[EOutputLink::FpgaLan].count(); }
};

}  // namespace

TEST_F(FlashAndRcvFrames, FlashOperationCarriesAtMostOneTransfer) {
    // One byte more than a transfer holds: 3397 is refused, 3396 goes out.
    const std::vector<uint8_t> data(3397, 0x5A);
    const size_t before = lanCount();
    EXPECT_FALSE(A2FOpFlashAllSpeed(0xFFFF, 0x84, 5, 0x0103, 7, 8, 9, 3397, data.data()));
    EXPECT_FALSE(A2FOpFlashAllSpeed(30, 0x84, 1, 1, 0, 0, 0, 4, data.data())) << "no board in slot 30";
    EXPECT_TRUE(A2FOpFlashAllSpeed(0xFFFF, 0x84, 5, 0x0103, 7, 8, 9, 3396, data.data()));
    EXPECT_TRUE(A2FOpFlashAllSpeed(0xFFFF, 0x84, 8, 1, 0, 0, 0, 0, nullptr));
    const auto sent = lanSince(before, 2);
    ASSERT_EQ(sent.size(), 2u);
    const Bytes p = lanPayloadOf(sent[0]);
    // 60 bytes precede the data: 60 + 3396 = 3456.
    ASSERT_EQ(p.size(), 3456u);
    // Bytes 14 and 15 count what follows them: 0x0D70 = 3440 = 3456 - 16. Byte 17 is the code for
    // chip kind 5, and byte 18 the low byte of 0x0103.
    EXPECT_EQ(slice(p, 0, 19), (Bytes{1, 0xFF, 0xFF, 0, 0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0x70, 0x0D, 0x9E, 0x06, 0x03}));
    EXPECT_EQ(slice(p, 22, 4), (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(slice(p, 30, 4), (Bytes{8, 0, 0, 0}));
    EXPECT_EQ(slice(p, 38, 4), (Bytes{9, 0, 0, 0}));
    // The data length, 0x0D44 = 3396, stands directly before the first data byte.
    EXPECT_EQ(slice(p, 58, 3), (Bytes{0x44, 0x0D, 0x5A}));
    EXPECT_EQ(sent[0]->slot, 0) << "the record addresses no board";
    EXPECT_EQ(sent[0]->debug, "A2FOpFlashAllSpeed");
    EXPECT_EQ(lanPayloadOf(sent[1])[17], 0) << "chip kind 8 has no code";
}

TEST_F(FlashAndRcvFrames, LowLevelUpgradeSteps) {
    CNetportBoardSimulator* board = netportBoard(24, 4);
    board->addChipListEntry(0, 0, 1);
    board->addChipListEntry(1, 1, 1);
    const size_t before = lanCount();
    const uint8_t page[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_TRUE(sLowUpgrade(24, 0x84, 1, 0, 86, 0x00100000, 0, nullptr, 0, 0));
    EXPECT_TRUE(sLowUpgrade(24, 0x84, 1, 1, 134, 0x2000, 256, page, sizeof page, 10));
    EXPECT_TRUE(sLowUpgrade(24, 0x84, 1, 0, 135, 0x2000, 0xAABBCCDD, page, sizeof page, 10));
    EXPECT_TRUE(sLowUpgrade(24, 0x84, 1, 0, 50, 0, 0x11223344, nullptr, 0, 0));
    {
        zelvotest::LogCapture log;
        // Slot 25 has no board of its own, though chip 1 of the board in slot 24 is addressed as
        // 25 below. The lookup goes by the board's slot, so this call is refused.
        EXPECT_FALSE(sLowUpgrade(25, 0x84, 1, 0, 86, 0, 0, nullptr, 0, 0));
        EXPECT_TRUE(log.contains("sLowUpgrade: No board found, slot=25, boardType=132"));
    }
    const auto sent = lanSince(before, 4);
    ASSERT_EQ(sent.size(), 4u);

    const Bytes read = lanPayloadOf(sent[0]);
    EXPECT_EQ(slice(read, 0, 22), (Bytes{1, 24, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 6, 0, 6, 86, 0, 0, 0x10, 0}))
        << "board-type field is the FPGA index";
    const Bytes write = lanPayloadOf(sent[1]);
    // The header and address take 22 bytes, and the page is sent at its full 256 whatever the
    // caller supplied.
    ASSERT_EQ(write.size(), 278u);
    EXPECT_EQ(slice(write, 1, 2), (Bytes{25, 0})) << "chip 1 of board 0x84 answers at the next slot";
    EXPECT_EQ(write[7], 0);
    EXPECT_EQ(slice(write, 22, 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0})) << "a short page is zero-filled";
    EXPECT_EQ(sent[1]->interval, 10u);
    const Bytes check = lanPayloadOf(sent[2]);
    // Length 14 is two code bytes, four of address, four for 0xAABBCCDD with the low byte first,
    // and the first four bytes of the page; the other six are not sent.
    EXPECT_EQ(slice(check, 14, 16), (Bytes{14, 0, 6, 135, 0, 0x20, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 1, 2, 3, 4}));
    const Bytes erase = lanPayloadOf(sent[3]);
    EXPECT_EQ(slice(erase, 14, 4), (Bytes{19, 0, 6, 50}));
    EXPECT_EQ(slice(erase, 31, 4), (Bytes{0x44, 0x33, 0x22, 0x11}));
}

TEST_F(FlashAndRcvFrames, DataToTheReceivingCards) {
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const size_t before = lanCount();
    sendToRcv(0xFFFF, 0, 1, data.data(), 100, 5);
    {
        zelvotest::LogCapture log;
        sendToRcv(3, 0, 1, data.data(), 100, 5);
        EXPECT_TRUE(log.contains("sendToRcv: can't find portIdx-3!"));
        // With 23 bytes in front, 3434 would make 3457, one more than the 3456 of the full flash
        // transfer above. The count of 2 includes the line logged for port 3.
        const std::vector<uint8_t> big(3434, 1);
        sendToRcv(0xFFFF, 0, 1, big.data(), 3434, 5);
        EXPECT_EQ(log.count("sendToRcv"), 2u) << "too long for one frame: refused with an error";
    }
    sendToRcv(12, 0, 1, data.data(), 100, 5);     // neither a port nor all ports
    sendToRcv(0xFFFF, 0, 1, nullptr, 100, 5);     // no data

    // Port 2 of the active LED board kind: its sequence number on the board.
    basic().setActiveOutputBoardKind(0);
    netportBoard(24, 4);
    sendToRcv(2, 9, 1, data.data(), 3, 7);

    const auto sent = lanSince(before, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->controlType, FrameControlType_TRANSPARENT_RCV);
    EXPECT_EQ(sent[0]->bufferSize, 32 + 123);
    const Bytes p = lanPayloadOf(sent[0]);
    // 6B is 107 = 123 - 16, the bytes after the length field; FF FF addresses all ports, and 64 00
    // is the data length, 100.
    EXPECT_EQ(slice(p, 0, 23), zelvotest::hexBytes("01 F0 00 05 01 00 F0 00 00 00 00 00 00 00 6B 00 CC FF FF 00 00 64 00"));
    EXPECT_EQ(slice(p, 23, 100), data);
    const Bytes one = lanPayloadOf(sent[1]);
    // The interval, the third argument and the second, in that order.
    EXPECT_EQ(slice(one, 3, 3), (Bytes{7, 1, 9}));
    EXPECT_EQ(slice(one, 17, 2), (Bytes{2, 0}));
    EXPECT_EQ(sent[1]->interval, 7u);

    // This frame is returned to the caller, not sent, so it is missing from the link's count. 132
    // data bytes after the same 23 give 155, and the length field holds 155 - 16 = 139.
    const auto fixed = makeRcvFixedFrame();
    ASSERT_EQ(fixed.size(), 1u);
    const Bytes f = lanPayloadOf(fixed[0]);
    ASSERT_EQ(f.size(), 155u);
    EXPECT_EQ(slice(f, 0, 6), (Bytes{1, 0xF0, 0, 2, 0, 0}));
    EXPECT_EQ(slice(f, 14, 9), (Bytes{139, 0, 0xCC, 0xFF, 0xFF, 0, 0, 132, 0}));
    EXPECT_EQ(slice(f, 23, 12), (Bytes{6, 0, 0, 0xFF, 0xFF, 0x77, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(fixed[0]->controlType, FrameControlType_TRANSPARENT_RCV);
}
