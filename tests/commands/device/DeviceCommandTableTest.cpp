// The registered device command classes: the whole catalogue, nothing else,
// each under the base of its group; the shared hex dump of a frame.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "commands/device/DeviceCommands.h"
#include "device/JobTurn.h"
#include "protocol/CClassRegistry.h"
#include "protocol/FrameHexRows.h"
#include "tests/support/LogCapture.h"

namespace {

// The command codes a host may send to the device groups.
const char* const kCatalogue = R"(
000200
000600 000700 000801 000802 000803 000804 001000 001100 001200 001300 001400 001501 001502 001503 001504
001505 001506 001507 001508 001509 00150a 001600 001900 001a00 001c01 001c02 001c03 001c04 001c05 001d01
001d02 001d10 001d11 001d12 001d13 001e01 001e02 001f00 002001 002002 002003 002004 002005 002101 004000
004100 004200 004300 004601 004c01 004c02 004d00 005000 005100 005200 005300 005400 005500 005600 005700
005800 005900 005a00 005c00 005d00 005e00 005f01 005f02 005f03 005f04 006000 006100 006200 006311 006500
006601 006602 006603 006604 006701 006702 006703 006704 006705 006706 006801 006802 006a01 006a02 006a03
006a04 006a05 008000 008101 008102 008103 008104 008105 008106 008107 008108 008109 00810a 00810b 00810c
008140 008200 008405 008406 008407 008601 008602 008603 008604 009e01 009e02 009e03 009e04 009e05 009e06
009e07 009f00 00a000 00a101 00a102 00a103 00a104 00a201 00a202 00a203 00a204 00a300 00a901 00a902 00a903
00cb00 00cd00 00eb00 00ee00 999900
010100
040100 040200 040300 040400 040500 040600 040701 040702 040703 040704 040705 042001 042002 042003 042004
042005 042006 042007 042008 044000 044100 044200 044300 044400 044500 044600 044700 044800 044900 044a00
044b01 044b02 044b03 044b04 044c01 044c02 044c03 044c04 044c05 044d01 044d02 044d03 044d04 044d05 044d06
044e00 044f00 046001 046002 046010 046101 046102 046103 048001 04e001 04e002 04e003 04e004 04e005
0b0100 0b0200 0b3000 0b3100 0b3200 0b3300 0b3401 0b3402 0b3403 0b3601 0b3602 0b3701 0b3702 0bce00 0bed00
)";

// Extraction with >> splits on any whitespace, so the line breaks and grouping of the list carry
// no meaning. The set compares codes as text, so they have to be six lower-case hex digits like
// the class names. A code listed twice collapses into one entry.
std::set<std::string> catalogue() {
    std::istringstream in(kCatalogue);
    std::set<std::string> codes;
    for (std::string code; in >> code;) codes.insert(code);
    return codes;
}

// Tests the runtime type, so a class that reaches Base through intermediate classes counts too. A
// null object gives false.
template <class Base>
bool derives(CObject* object) {
    return dynamic_cast<Base*>(object) != nullptr;
}

}  // namespace

TEST(DeviceCommandTable, HoldsExactlyTheCatalogueInCodeOrder) {
    const auto expected = catalogue();
    // Guards the list itself: a code dropped or repeated by an edit changes the set's size, and
    // the test stops before comparing the table with a wrong list.
    ASSERT_EQ(expected.size(), 216u) << "the list above";
    std::set<std::string> inTable;
    uint32_t previous = 0;
    for (const auto& row : deviceCommandTable()) {
        // Strictly greater than the row before, so this refuses duplicate rows as well as
        // misplaced ones. Starting from 0 also rules out a row with code 0.
        EXPECT_GT(row.code, previous) << std::hex << row.code;
        previous = row.code;
        // The prefix "CHostToArmFrame" is 15 characters long, so "CHostToArmFrame000200" leaves
        // "000200", the form the catalogue uses.
        inTable.insert(deviceCommandClassName(row.code).substr(15));
    }
    // Set equality works both ways: a row missing from the table fails, and so does a row the
    // catalogue doesn't list.
    EXPECT_EQ(inTable, expected);
}

TEST(DeviceCommandTable, EveryCatalogueCodeCreatesItsObjectUnderItsGroupBase) {
    for (const auto& code : catalogue()) {
        const std::string name = "CHostToArmFrame" + code;
        SCOPED_TRACE(name);
        auto object = createObjectByName(name);
        // Fatal, because the next line dereferences the object. The first code without a class
        // therefore ends the test, and later codes go unchecked.
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->getClassName(), name);
        // All three bases are tested for every object, so a class that derives from two groups
        // fails even when the right one is among them.
        const bool is04 = derives<CHostToArmFrame04>(object.get());
        const bool is0b = derives<CHostToArmFrame0b>(object.get());
        const bool is00 = derives<CHostToArmFrame00>(object.get());
        if (code.starts_with("04")) {
            EXPECT_TRUE(is04 && !is0b && !is00);
        } else if (code.starts_with("0b")) {
            EXPECT_TRUE(is0b && !is04 && !is00);
        } else {
            EXPECT_TRUE(is00 && !is04 && !is0b);  // also 010100 and 999900
        }
    }
}

// The names are near misses: unlisted codes beside listed ones, such as 001700 between 001600 and
// 001900, then one with too few digits and one with a digit too many. A lookup that matched only a
// prefix of the name would be caught by the last two.
TEST(DeviceCommandTable, CodesOutsideTheCatalogueCreateNothing) {
    for (const char* name : {"CHostToArmFrame0b3500", "CHostToArmFrame001700", "CHostToArmFrame010200",
                             "CHostToArmFrame999901", "CHostToArmFrame0b35", "CHostToArmFrame0b35000"}) {
        EXPECT_EQ(createObjectByName(name), nullptr) << name;
    }
}

TEST(FrameHexRows, SixteenBytesARowTheLastShorter) {
    zelvotest::LogCapture log(spdlog::level::debug);
    const auto previous = spdlog::get_level();
    // The global level is lowered as well as the capture's, and put back right after the dump so
    // that later cases in this process don't run at debug level.
    spdlog::set_level(spdlog::level::debug);
    // 18 bytes make one full row of 16 and a second of 2, with values from a0 to b1.
    std::vector<uint8_t> bytes(18);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xa0 + i);
    zelvo::logFrameHexRows(bytes);
    spdlog::set_level(previous);
    // Only the rows: a worker of an earlier case in this process may still log.
    std::vector<std::string> rows;
    for (const auto& text : log.texts())
        if (text.rfind(" 0x", 0) == 0) rows.push_back(text);
    // The label counts rows, not bytes: the second row starts at byte 16 but is labelled 0x01.
    EXPECT_EQ(rows, (std::vector<std::string>{
                               " 0x00:  a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af",
                               " 0x01:  b0 b1",
                           }));
}

// Every kind of the device's job registry started by a host command has its
// command's row, with a handler; a receiving-card job's row takes the file id
// as its fields, and every handled row of their main type 0x0086 starts one
// of the registry's kinds.
TEST(DeviceCommandTable, EveryJobKindHasItsCommandRow) {
    // Filled while going from kinds to rows, then used by the last loop to check the opposite
    // direction.
    std::set<uint32_t> jobCommands;
    const auto rows = deviceCommandTable();
    for (const SJobKind& kind : kJobKinds) {
        if (kind.command == 0) continue;
        SCOPED_TRACE(kind.name);
        jobCommands.insert(kind.command);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.code == kind.command; });
        ASSERT_NE(row, rows.end());
        EXPECT_NE(row->handler, nullptr);
        // The shift drops the low byte, so 0x008601 gives 0x0086. Such a row must declare 2 field
        // bytes when its kind names a file, and 0 otherwise.
        if (kind.command >> 8 == 0x0086) EXPECT_EQ(row->fields, kind.namesFile ? 2u : 0u);
    }
    // Rows of this main type without a handler are passed over, since they start no job.
    for (const auto& row : rows)
        if (row.code >> 8 == 0x0086 && row.handler) EXPECT_TRUE(jobCommands.count(row.code)) << std::hex << row.code;
}
