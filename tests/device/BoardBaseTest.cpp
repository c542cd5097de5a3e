/*
 * Checks how board types are classified and how the answer record of a board becomes the board's
 * state. makeAnswer builds a record, the tests set the fields that matter, and the update
 * functions turn them into sensor and chip version records. applyBoardAnswer does these steps in
 * one call and reports in its result bits which part changed. The repeated calls matter: an answer
 * that brings nothing new must report 0 and add no second record.
 */
#include <gtest/gtest.h>

#include "device/BoardTypes.h"
#include "device/CSubBoardSimulator.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

TEST(BoardTypes, BoardSetsOfEveryFamily) {
    // Set 0 is the answer for a type that belongs to no family, including gaps between known
    // types: 0x18 and 0x1B give 4, while 0x19 and 0x1A between them give 0.
    struct Case {
        uint8_t type, set;
    } cases[] = {{0x10, 4}, {0x18, 4}, {0x19, 0}, {0x1A, 0}, {0x1B, 4}, {0x26, 4}, {0x27, 0}, {0x80, 5},
                 {0x87, 5}, {0x88, 0}, {0x9A, 5}, {0xA0, 5}, {0xA1, 5}, {0xB0, 5}, {0x90, 8}, {0xC0, 6},
                 {0xF0, 1}, {0xF1, 2}, {0xF8, 3}, {0xF9, 9}, {0x00, 0}, {0xFF, 0}};
    for (const Case& c : cases) EXPECT_EQ(boardTypeToBoardSet(c.type), c.set) << std::hex << int(c.type);
}

TEST(BoardTypes, PredicatesAndInterfaceKinds) {
    // The checks sit on the edges of the range: 0x81 and 0x84 are inside, 0x85 is the first one
    // outside.
    EXPECT_TRUE(isNetportBoardType(0x81) && isNetportBoardType(0x84) && !isNetportBoardType(0x85));
    EXPECT_TRUE(isFiberBoardType(0x80) && isFiberBoardType(0x9A) && !isFiberBoardType(0x84));
    EXPECT_TRUE(isLedOutputBoardType(0x83) && isLedOutputBoardType(0x9A) && !isLedOutputBoardType(0xA0));
    EXPECT_TRUE(isVideoOutputBoardType(0xB0) && !isVideoOutputBoardType(0x9A));
    EXPECT_TRUE(isMainOrBackBoardType(0x90) && !isMainOrBackBoardType(0xF8));
    EXPECT_EQ(portTypeToEdidType(0x21), 6);
    EXPECT_EQ(portTypeToEdidType(0x22), 0);

    // The kind depends on all three inputs. Port 0x11 on board 0x18 gives 1 with the flag and 0
    // without it, and port 0x81 without the flag gives 0 on board 0x9A but 255 on 0x84. 255 means
    // that the combination has no kind.
    struct Case {
        uint8_t board, port;
        bool flag;
        uint8_t kind;
    } cases[] = {{0x18, 0x11, true, 1},  {0x18, 0x11, false, 0}, {0x18, 0x22, true, 2},  {0x18, 0x10, true, 0},
                 {0x9A, 0x81, false, 0}, {0x84, 0x81, false, 255}, {0x84, 0x82, true, 0}, {0x83, 0x82, false, 1},
                 {0x88, 0x82, false, 255}, {0xC0, 0xB0, false, 0}, {0x18, 0x33, true, 255}};
    for (const Case& c : cases)
        EXPECT_EQ(+getPortInterfaceKind(c.board, c.port, c.flag), c.kind)
            << std::hex << int(c.board) << "/" << int(c.port);
}

class BoardBaseTest : public ChassisTest {};

// A board that keeps the base handling of board answers.
class PlainBoard : public CSubBoardSimulator {};

TEST_F(BoardBaseTest, TemperatureWordsBecomeSensorRecords) {
    // The value is the size of the temperature in hundredths of a degree, and the sign shows only
    // in the state: 1 for a converted reading above zero, 3 for one below. For -21.1625 degrees,
    // -2116.25 + 0.5 = -2115.75 is cut to -2115, stored as 2115 with state 3.
    struct Case {
        uint16_t word;
        uint16_t value, state;
    } cases[] = {
        {0x0200, 8150, 1},  // mode 00: 693 * 512 / 1024 - 265 = 81.50 degrees
        {0x2800, 2115, 3},  // mode 01: -21.1625 degrees, truncated after + 0.5
        {0x4200, 0, 2},     // no conversion: 0 and not marked converted
        {0x0000, 26499, 3}, // raw 0: -26499.5 truncates toward zero
    };
    for (const Case& c : cases) {
        PlainBoard board;
        // The third argument is the index that the sensor record must carry below.
        tagSBoardAnswer a = makeAnswer(16, 0x18, 2);
        a.temperatureWord = c.word;
        a.temperatureValid = 1;
        EXPECT_EQ(board.updateTemperature(a), 1);
        auto s = board.getSensorInfo(0);
        ASSERT_TRUE(s) << std::hex << c.word;
        EXPECT_EQ(+s->kind, 1);
        EXPECT_EQ(+s->index, 2);
        EXPECT_EQ(+s->value, c.value) << std::hex << c.word;
        EXPECT_EQ(+s->state, c.state) << std::hex << c.word;
    }
}

TEST_F(BoardBaseTest, TemperatureIgnoredWithoutValidWordOrBoard) {
    PlainBoard board;
    tagSBoardAnswer a = makeAnswer(16, 0x18);
    // The same word gives 81.50 degrees in the test above, so only the two flags can be the reason
    // that nothing is stored here.
    a.temperatureWord = 0x0200;
    EXPECT_EQ(board.updateTemperature(a), 0) << "temperature-valid word is 0";
    a.temperatureValid = 1;
    a.validFlag = 0;
    EXPECT_EQ(board.updateTemperature(a), 0) << "board not present";
    EXPECT_EQ(board.getSensorCount(), 0u);
}

TEST_F(BoardBaseTest, SensorHysteresisOfThreeDegrees) {
    PlainBoard board;
    auto sensor = [](uint16_t value, uint16_t state) {
        tagSBoardSensorInfo s{};
        s.kind = 1;
        s.state = state;
        s.value = value;
        return s;
    };
    EXPECT_EQ(board.updateSensorInfo(sensor(4000, 1)), 1);
    // The limit is 300 hundredths and a difference of exactly 300 is still dropped. Dropped
    // readings do not move the stored value, so 3700 is also compared with 4000 and not with 4300.
    EXPECT_EQ(board.updateSensorInfo(sensor(4300, 1)), 0);
    EXPECT_EQ(+board.getSensorInfo(0)->value, 4000);
    EXPECT_EQ(board.updateSensorInfo(sensor(3700, 1)), 0);
    EXPECT_EQ(board.updateSensorInfo(sensor(4301, 1)), 1);
    EXPECT_EQ(board.updateSensorInfo(sensor(4301, 3)), 1) << "a state change is always stored";
    // All readings had the same kind and index, so they updated one record and added none.
    EXPECT_EQ(board.getSensorCount(), 1u);
    EXPECT_FALSE(board.getSensorInfo(1));
}

TEST_F(BoardBaseTest, ChipRecordsCompareAllBytesAndAreHandedOutAsCopies) {
    PlainBoard board;
    tagSChipVersionInfo c{};
    c.chipType = 1;
    c.chipIdx = 3;
    c.upgradeState = 0x0F;
    EXPECT_EQ(board.updateChipVersion(c), 1);
    EXPECT_EQ(board.updateChipVersion(c), 0);
    c.reserved[5] = 1;  // byte 31
    EXPECT_EQ(board.updateChipVersion(c), 1);
    EXPECT_EQ(board.getChipVersionInfos().size(), 1u);

    auto copies = board.getChipVersionInfos();
    copies[0].upgradeState = 0;
    EXPECT_EQ(board.findChipVersion(1, 3)->upgradeState, 0x0F) << "a copy must not reach the board";
    // Clears the flag in the board's own record, which the change to the copy above could not do.
    board.clearChipUpgradeFlag(1, 3);
    EXPECT_EQ(board.findChipVersion(1, 3)->upgradeState, 0);
    EXPECT_FALSE(board.findChipVersion(1, 4));
}

TEST_F(BoardBaseTest, BoardVersionMapsAnswerFields) {
    PlainBoard board;
    tagSBoardAnswer a = makeAnswer(16, 0x21, 4);
    a.versionValid = 1;
    a.versionA = 0xA1;
    a.versionB = 0xB2;
    a.versionC = 0x0123;
    a.versionD = 0xD4;
    a.versionE = 0xE5E6;
    a.versionF = 0;  // reads as 1
    // 0x1F has bits 0 to 4 set. Bits 0 to 2 give 7 and bit 4 moves down to bit 3 and adds 8, which
    // makes the 0x0F expected below.
    a.upgradeState = 0x1F;
    a.copied21[0] = 0x00;  // the flash (version) address 0x00030000
    a.copied21[2] = 0x03;
    EXPECT_EQ(board.updateBoardVersion(a), 1);
    EXPECT_EQ(board.updateBoardVersion(a), 0);
    auto c = board.findChipVersion(1, 4);
    ASSERT_TRUE(c);
    // The record is read as raw bytes, because the place of each field is part of what is tested:
    // versionB stands at 7, before versionA at 8.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&*c);
    EXPECT_EQ(b[2], 0x0F) << "bits 0-2 copied, erase done (bit 4) becomes bit 3";
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[5], 0);
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(b[7], 0xB2);
    EXPECT_EQ(b[8], 0xA1);
    EXPECT_EQ(b[13] | b[14] << 8, 0x0123);
    EXPECT_EQ(b[15], 0xD4);
    EXPECT_EQ(b[18] | b[19] << 8, 0xE5E6);
    // 0x0123 shifted up by 6 is 0x48C0. The cast keeps the low 16 bits, as the two-byte field
    // does.
    EXPECT_EQ(b[20] | b[21] << 8, uint16_t(0x0123 << 6));
    const uint32_t address = c->versionAddress;  // a packed field: read by value
    EXPECT_EQ(address, 0x00030000u) << "answer bytes 21-24 at record bytes 22-25";
    EXPECT_EQ(b[24], 0x03);
}

TEST_F(BoardBaseTest, ChipListEntriesFromAnswers) {
    PlainBoard board;
    tagSBoardAnswer a = makeAnswer(16, 0x21, 2);
    board.applyBoardAnswer(a);
    // The second answer finds its entry already listed, so the list stays at one.
    board.applyBoardAnswer(a);
    ASSERT_EQ(board.getChipList().size(), 1u);
    EXPECT_EQ(+board.getChipList()[0].addrIdx, 2);
    EXPECT_EQ(+board.getChipList()[0].chipIdx, 2);
    EXPECT_EQ(+board.getChipList()[0].chipType, 1);

    PlainBoard section;
    tagSBoardAnswer e = makeAnswer(24, 0x9A);
    // An answer marked as embedded adds no entry to the chip list.
    e.embedded = 1;
    section.applyBoardAnswer(e);
    EXPECT_TRUE(section.getChipList().empty());

    // The main board's constructor already lists (0, 0, 1).
    CSubBoardSimulator* main = sim->getSubBoard(0xF0, 0xF0, false);
    // The size is compared before and after, not with a fixed number, so the check holds whatever
    // else the board has listed.
    const size_t before = main->getChipList().size();
    main->applyBoardAnswer(makeAnswer(0xF0, 0xF0));
    EXPECT_EQ(main->getChipList().size(), before);
}

TEST_F(BoardBaseTest, ApplyBoardAnswerReportsWhichPartChanged) {
    PlainBoard board;
    tagSBoardAnswer a = makeAnswer(16, 0x21);
    a.temperatureValid = 1;
    a.temperatureWord = 0x0200;
    a.versionValid = 1;
    // Bit 0 reports the temperature and bit 1 the version. Both are new on the first answer and
    // neither on the second, and a change of versionA alone gives 2.
    EXPECT_EQ(board.applyBoardAnswer(a), 1 | 2);
    EXPECT_EQ(board.applyBoardAnswer(a), 0);
    a.versionA = 7;
    EXPECT_EQ(board.applyBoardAnswer(a), 2);
    EXPECT_EQ(board.getBoardSet(), EBoardSet_VideoInputBoard);
}

TEST(BoardAnswer, ReadsStayInsideTheRecord) {
    tagSBoardAnswer a = makeAnswer(1, 2);
    // The record is 3509 bytes long, so its last byte is 3508. A 16-bit access at 3507 just fits,
    // while a 32-bit read at 3506 would need byte 3509 and gives 0.
    a.set16(3507, 0xBEEF);
    EXPECT_EQ(a.u16(3507), 0xBEEF);
    EXPECT_EQ(a.u16(3508), 0) << "would read one byte past the record";
    EXPECT_EQ(a.u32(3506), 0);
    EXPECT_EQ(a.u8(3509), 0);
    // Writes are cut at the end of the record instead of being dropped whole, unlike reads. The
    // last byte is fpgaIdx, which is where the one byte that fits shows up.
    a.set32(3508, 0xFFFFFFFF);  // only the last byte lies inside
    EXPECT_EQ(+a.fpgaIdx, 0xFF);
    uint8_t out[4] = {9, 9, 9, 9};
    // Four bytes from 3506 would pass the end by one, so nothing is copied and the output keeps
    // its old contents.
    EXPECT_FALSE(a.copyOut(3506, out, 4));
    EXPECT_EQ(out[0], 9);
}
