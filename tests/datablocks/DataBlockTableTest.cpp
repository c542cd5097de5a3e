// The data-block table and the bounded writer every block writer uses.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "datablocks/CBlockWriter.h"
#include "datablocks/DataBlockTable.h"
#include "datablocks/DeviceBlocks.h"
#include "datablocks/DeviceParamBlocks.h"
#include "datablocks/OutputBoardBlocks.h"
#include "datablocks/PreviewBoardBlocks.h"
#include "datablocks/OutputGroupBlocks.h"
#include "tests/support/JoiningThread.h"

// Name and writer are looked up separately, so a code can have one without the other. Inside the
// table a missing name reads "Unknown Command" and a missing writer gives writeDefaultBlock, up to
// 0xFFFE; 0xFFFF gives an empty name and a null writer, which must not be called.
TEST(DataBlockTable, NamesAndWritersOfListedUnlistedAndOutsideCodes) {
    struct Case {
        uint16_t code;
        const char* name;
        DataBlockHandler writer;  // expected
    };
    const Case cases[] = {
        {0x61, "DB_Network", writeNetwork},
        {0x60, "DB_ProcessorBasicInfo", writeProcessorBasicInfo},
        {0x67, "DB_VPMiscellaneous", writeVPMiscellaneous},
        {0x30, "DB_OGOutputPortName", writeDefaultBlock},  // a name, never a writer
        {0x87, "DB_IPCListInfo", writeDefaultBlock},
        {0xf2, "DB_BoardWrongCodeRate Done", writeNothing},  // its own writer, which sends nothing
        {0x5a, "AHT_OGPollingInfo", writeOGPollingInfo},
        {0x10cb, "DB_PreviewBoardSourceInfo", writePreviewBoardSourceInfo},
        {0xdb9, "Unknown Command", writePresetSceneFlags},  // a writer without a name
        {0x94, "Unknown Command", writeOutputBoardVideoBright},  // a writer, never a name
        {0x1234, "Unknown Command", writeDefaultBlock},
        {0x0000, "Unknown Command", writeDefaultBlock},
        {0xFFFE, "Unknown Command", writeDefaultBlock},
        {0xFFFF, "", nullptr},  // outside the table
    };
    for (const Case& c : cases) {
        // Adds the code to a failure message, since the expectations below are shared by every
        // row.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(getDataBlockName(c.code), c.name);
        EXPECT_EQ(getDataBlockHandler(c.code), c.writer);
    }
}

TEST(DataBlockTable, ThreadsMeetingAtFirstUseSeeOneTable) {
    std::vector<zelvotest::JoiningThread> threads;
    // Each thread writes only its own element of the two arrays, so they need no lock.
    std::array<DataBlockHandler, 8> writers{};
    std::array<std::string, 8> names;
    for (size_t i = 0; i < writers.size(); ++i)
        threads.emplace_back([&, i] {
            // The index is captured by value because the loop goes on changing i while the threads
            // run.
            writers[i] = getDataBlockHandler(0x62);
            names[i] = getDataBlockName(0x62);
        });
    // The results may be read only after the joins. Both arrays are also destroyed before the
    // thread vector, so the threads must have ended by then.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < writers.size(); ++i) {
        EXPECT_EQ(writers[i], writeBoardCnt);
        EXPECT_EQ(names[i], "DB_BoardCnt");
    }
}

TEST(BlockWriter, WritesOnlyWithinItsBufferAndCutsTexts) {
    std::array<uint8_t, 16> buffer{};
    // A filler other than 0 and 0xFF shows up any byte that a refused write touches.
    buffer.fill(0xEE);
    CBlockWriter out(std::span<uint8_t>(buffer.data(), 12));  // the last four bytes lie outside

    EXPECT_TRUE(out.prefix(0x61, 160));
    EXPECT_EQ((std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8)),
              (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0xAB, 0x61, 0x00, 0xA0, 0x00}));
    struct Case {
        const char* what;
        bool written;
        bool (*write)(CBlockWriter&);
    };
    // The capacity is 12: a u32 at 8 ends exactly there, at 9 it would end at 13. With SIZE_MAX as
    // offset or length, offset plus length wraps to 0, so a plain sum check would let it through.
    const Case cases[] = {
        {"u32 ending at the capacity", true, [](CBlockWriter& w) { return w.u32(8, 0x01020304); }},
        {"u32 crossing it", false, [](CBlockWriter& w) { return w.u32(9, 0xFFFFFFFF); }},
        {"u16 past it", false, [](CBlockWriter& w) { return w.u16(12, 0xFFFF); }},
        {"u8 far past it", false, [](CBlockWriter& w) { return w.u8(SIZE_MAX, 0xFF); }},
        {"u64 crossing it", false, [](CBlockWriter& w) { return w.u64(8, ~uint64_t{0}); }},
        {"bytes of a huge length", false, [](CBlockWriter& w) { return w.bytes(1, "x", SIZE_MAX); }},
        {"text field crossing it", false, [](CBlockWriter& w) { return w.text(10, 4, "abc"); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.write(out), c.written) << c.what;
    // The accepted u32 stands low byte first and the refused writes over the same bytes left no
    // part behind.
    EXPECT_EQ((std::vector<uint8_t>(buffer.begin() + 8, buffer.end())),
              (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0xEE, 0xEE, 0xEE, 0xEE}));

    // A text stops at its NUL, at its field's width and at its source's end.
    std::array<uint8_t, 12> texts{};
    CBlockWriter t(texts);
    const char source[] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no NUL
    // Four characters fill the field completely, so no NUL ends it.
    EXPECT_TRUE(t.text(0, 4, source, sizeof source));
    // The explicit length keeps y and z in the view behind the NUL; neither may reach the field.
    EXPECT_TRUE(t.text(4, 4, std::string_view("x\0yz", 4)));
    EXPECT_TRUE(t.text(8, 4, source, 2));
    EXPECT_EQ(texts, (std::array<uint8_t, 12>{'a', 'b', 'c', 'd', 'x', 0, 0, 0, 'a', 'b', 0, 0}));
}
