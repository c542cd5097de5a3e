// The firmware package reader: check results of good and broken packages,
// the block walk with introduce blocks, and the slot states of chip blocks
// against the chips the model's boards report.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "device/BoardAnswer.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CFwFileUnpack.h"

using zelvotest::FwChipImage;
using zelvotest::FwIntroduce;
using zelvotest::FwPackageBuilder;

namespace {

FwChipImage chipImage(uint8_t boardType, uint8_t code, uint8_t index, std::vector<uint8_t> data,
                      uint8_t compatibility = 1) {
    FwChipImage c;
    c.boardType = boardType;
    c.chipTypeCode = code;
    c.chipIdx = index;
    c.compatibility = compatibility;
    c.data = std::move(data);
    return c;
}

class FwFileUnpackTest : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        applyStandardSlots();
        // The reader takes the model lock itself, on this thread.
        modelHold.unlock();
    }
    void TearDown() override { ChassisTest::TearDown(); }

    std::string write(const std::vector<uint8_t>& bytes, const std::string& name = "p.fw") {
        const std::string path = root.path() + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return path;
    }
    // The check result the reader reported for `path` (none when it reported nothing).
    std::optional<uint8_t> unpack(const std::string& path) {
        result.reset();
        unpacker.unpackFw(path);
        return result;
    }
    // An input board whose class-1 chip `index` reports compatibility code
    // `code` and a size of `units` 64 KiB (as its board answer carries them).
    void plugInputBoard(uint16_t slot, uint8_t index, uint8_t code, uint16_t units) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        tagSBoardAnswer a = devtest::makeAnswer(slot, 0x18, index);
        a.versionValid = 1;
        a.versionF = code;
        a.versionC = units;
        tagSBoardChangeRecord record;
        sim->updateSubBoardSimulator(a, record);
    }

    std::optional<uint8_t> result;
    CFwFileUnpack unpacker{[this](uint8_t r) { result = r; }};
};

}  // namespace

TEST_F(FwFileUnpackTest, AGoodPackageIsAcceptedWithItsBlocksWhereTheyLie) {
    zelvotest::LogCapture log;
    FwChipImage c = chipImage(0x18, 1, 0, std::vector<uint8_t>(100, 0xA5));
    c.versionMajor = 3;
    c.versionMinor = 7;
    c.svn = 1234;
    c.imageType = 0x11;
    c.ext = 0xBEEF;
    FwPackageBuilder package;
    package.chip(c);
    const std::string path = write(package.build());
    EXPECT_EQ(unpack(path), FwCheck_Accepted);
    EXPECT_TRUE(log.contains("CFwFileUnpack::unpackFw  " + path));
    EXPECT_TRUE(log.contains("Version: 3.7 svn: 1234 type: 0x11 ext: 0xbeef"));
    EXPECT_TRUE(log.contains("boardType: 18 boardIndex: 0"));
    EXPECT_TRUE(log.contains("chipType: 0x01 chipIndex: 0"));
    const auto blocks = unpacker.getChipBlockList();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->imageStart, package.imageOffset(0));
    EXPECT_EQ(blocks[0]->imageEnd, package.imageOffset(0) + 100);
    ASSERT_NE(blocks[0]->package, nullptr);
    EXPECT_EQ(blocks[0]->package->path(), path);
    EXPECT_EQ(unpacker.getPackagePath(), path);
}

TEST_F(FwFileUnpackTest, BrokenPackagesGetTheirCheckResultAndKeepNoBlock) {
    const FwChipImage good = chipImage(0x18, 1, 0, std::vector<uint8_t>(64, 7));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint8_t expected;
        const char* line;
    };
    std::vector<Case> cases;
    {
        FwPackageBuilder p;
        p.chip(good);
        p.flipByte(p.imageOffset(0) + 5);
        cases.push_back({"flipped image byte", p.build(), FwCheck_Corrupt, "CrcCheck failed, crc:"});
    }
    cases.push_back({"three bytes", {1, 2, 3}, FwCheck_Corrupt, "Upgrade file corrupted"});
    {
        FwPackageBuilder p;
        p.product("X-Other").chip(good);
        cases.push_back({"another product", p.build(), FwCheck_WrongProduct,
                         "Upgrade file not for this type of processor X-Other"});
    }
    {
        // A right CRC over fewer bytes than a header.
        std::vector<uint8_t> bytes(200, 0);
        bytes[21] = '*';
        const uLong crc = crc32(0L, bytes.data(), 200);
        zelvo::appendLe32(bytes, static_cast<uint32_t>(crc));
        cases.push_back({"shorter than a header", bytes, FwCheck_WrongProduct, "Upgrade file corrupted"});
    }
    cases.push_back({"header only", FwPackageBuilder().build(), FwCheck_Corrupt, "Upgrade file corrupted"});
    {
        FwPackageBuilder p;
        p.introduce("only words");
        cases.push_back({"no chip block", p.build(), FwCheck_Corrupt, "Upgrade file corrupted"});
    }
    {
        FwPackageBuilder p;
        p.chip(good).introduce(FwIntroduce{"hello", 0xFFFFFFFFu, {}});
        cases.push_back({"introduce length 0xFFFFFFFF", p.build(), FwCheck_Corrupt, "Upgrade file corrupted"});
    }
    {
        FwChipImage past = good;
        past.dataLengthField = 64 + 3;  // one byte into the CRC trailer and beyond
        FwPackageBuilder p;
        p.chip(past);
        cases.push_back({"image past the trailer", p.build(), FwCheck_Corrupt, "Upgrade file corrupted"});
    }
    {
        FwChipImage huge = good;
        huge.dataLengthField = 0xFFFFFFF0u;
        FwPackageBuilder p;
        p.chip(good).chip(huge);
        cases.push_back({"image length near 4 GiB", p.build(), FwCheck_Corrupt, "Upgrade file corrupted"});
    }
    {
        FwChipImage longBlock = good;
        longBlock.blockLengthField = 0x7FFFFFFF;
        FwPackageBuilder p;
        p.chip(good).chip(longBlock);
        cases.push_back({"block length beyond the file", p.build(), FwCheck_Corrupt, "Upgrade file corrupted"});
    }
    for (const Case& c : cases) {
        zelvotest::LogCapture log;
        EXPECT_EQ(unpack(write(c.bytes)), c.expected) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_TRUE(unpacker.getChipBlockList().empty()) << c.name;
    }

    zelvotest::LogCapture log;
    EXPECT_EQ(unpack(root.path() + "/missing.fw"), FwCheck_NotOpened);
    EXPECT_TRUE(log.contains("parseFwFileBuffer bOpenFile = false"));
}

TEST_F(FwFileUnpackTest, OnlyTheExactExtensionIsRead) {
    FwPackageBuilder p;
    p.chip(chipImage(0x18, 1, 0, {1, 2, 3}));
    unpack(write(p.build()));
    ASSERT_EQ(unpacker.getChipBlockList().size(), 1u);
    for (const char* name : {"a.FW", "a.fw.bak", "afw"}) {
        zelvotest::LogCapture log;
        EXPECT_EQ(unpack(write(p.build(), name)), std::nullopt) << name;
        EXPECT_TRUE(log.contains(std::string("Bad extension of upgrade file: ") + root.path() + "/" + name)) << name;
        EXPECT_TRUE(unpacker.getChipBlockList().empty()) << "the previous package's blocks are gone: " << name;
    }
}

TEST_F(FwFileUnpackTest, IntroduceBlocksAreWalkedOverAndTheLastTextKept) {
    FwPackageBuilder p;
    p.introduce("first words")
        .chip(chipImage(0x18, 1, 0, std::vector<uint8_t>(10, 1)))
        .introduce("second words")
        .chip(chipImage(0x18, 1, 1, std::vector<uint8_t>(20, 2)));
    zelvotest::LogCapture log;
    EXPECT_EQ(unpack(write(p.build())), FwCheck_Accepted);
    // A line a second however many blocks a package carries.
    EXPECT_EQ(log.count("blockType == BLOCK_TYPE_INTRODUCE"), 1u);
    const auto blocks = unpacker.getChipBlockList();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1]->head.chipIdx, 1);
    EXPECT_EQ(blocks[1]->imageStart, p.imageOffset(3));
    EXPECT_EQ(unpacker.getIntroduceText(), "second words");
}

// What a package holds and how often it is read are a sender's choice: the
// lines of its blocks and of each check are a few, not some per block.
TEST_F(FwFileUnpackTest, ThePackageLinesStayFewWhateverItsBlocksAndRepeats) {
    FwPackageBuilder fits, fitsNot;
    for (uint8_t i = 0; i < 64; ++i) {
        fits.chip(chipImage(0x18, 1, i, std::vector<uint8_t>(16, i)));
        fitsNot.chip(chipImage(0x18, 3, i, std::vector<uint8_t>(16, i)));  // a chip type no board has
    }
    const std::string accepted = write(fits.build(), "fits.fw");
    const std::string unknown = write(fitsNot.build(), "unknown.fw");
    // What the service's log keeps (other threads' debug lines are not this test's).
    zelvotest::LogCapture log(spdlog::level::info);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(unpack(accepted), FwCheck_Accepted);
        unpack(unknown);
    }
    EXPECT_LE(log.lines().size(), 40u) << log.text().substr(0, 3000);
    EXPECT_TRUE(log.contains("chipIndex: 0")) << "the first block is told";
}

TEST_F(FwFileUnpackTest, ChipTypeCodesMapToClasses) {
    const std::vector<std::pair<uint8_t, uint8_t>> table = {{0, 2}, {1, 1}, {2, 3}, {3, 0}, {0xFF, 0}};
    for (const auto& [code, cls] : table) EXPECT_EQ(chipTypeParse(code), cls) << int(code);
    zelvotest::LogCapture log;
    chipTypeParse(3);
    EXPECT_TRUE(log.contains("chipTypeParse unkown type : 0x03"));
}

TEST_F(FwFileUnpackTest, SlotStatesFollowTheFittedChips) {
    plugInputBoard(16, 0, 5, 1);  // same code, same size
    plugInputBoard(17, 0, 5, 2);  // same code, other size
    plugInputBoard(18, 0, 9, 1);  // other code
    FwPackageBuilder p;
    p.chip(chipImage(0x18, 1, 0, std::vector<uint8_t>(65536, 3), 5))  // class 1: size matters
        .chip(chipImage(0x18, 1, 0, std::vector<uint8_t>(100, 3), 9))
        .chip(chipImage(0x18, 1, 7, std::vector<uint8_t>(100, 3), 5))  // no such chip
        .chip(chipImage(0x18, 1, 0, {}, 5));                              // nothing to write
    zelvotest::LogCapture log;
    ASSERT_EQ(unpack(write(p.build())), FwCheck_Accepted);
    const auto blocks = unpacker.getChipBlockList();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0]->slotStates, (std::map<uint16_t, uint8_t>{{16, 0}, {17, 4}, {18, 6}}));
    EXPECT_EQ(blocks[1]->slotStates, (std::map<uint16_t, uint8_t>{{16, 6}, {17, 6}, {18, 4}}));
    EXPECT_TRUE(blocks[2]->slotStates.empty());
    EXPECT_TRUE(log.contains("isProgramFwValid 1: can't find chip , boardType=24, chipType=1, chipIdx=7"));
    EXPECT_TRUE(blocks[3]->slotStates.empty());
    EXPECT_EQ(log.count("data not valid"), 1u) << "only the block that fits no slot";
    EXPECT_TRUE(log.contains("parseFwFileBuffer bProgramType = true"));

    // The preview board's program comes as a main-board class-3 block, chip 2.
    FwPackageBuilder preview;
    preview.chip(chipImage(0xF0, 2, 2, {1})).chip(chipImage(0xF0, 2, 1, {1}));
    ASSERT_EQ(unpack(write(preview.build())), FwCheck_Accepted);
    EXPECT_EQ(unpacker.getChipBlockList()[0]->head.boardType, 0xC0);
    EXPECT_EQ(unpacker.getChipBlockList()[1]->head.boardType, 0xF0);
}

TEST_F(FwFileUnpackTest, BlocksOfAnEarlierPackageStayWithWhoHoldsThem) {
    FwPackageBuilder first;
    first.chip(chipImage(0x18, 1, 3, {1, 2}));
    unpack(write(first.build(), "first.fw"));
    const auto held = unpacker.getChipBlockList();
    FwPackageBuilder second;
    second.chip(chipImage(0x18, 1, 4, {1}));
    unpack(write(second.build(), "second.fw"));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]->head.chipIdx, 3) << "an upgrade's blocks outlive the next unpack";
    EXPECT_EQ(unpacker.getChipBlockList()[0]->head.chipIdx, 4);
}

// The CRC pass reads the whole package: an unchanged package is not read
// again, while one written anew under its name is checked again, rewritten in
// place at the same size at once (within one tick of the file clock its times
// may not show the write) or replaced by another file.
TEST_F(FwFileUnpackTest, AnUnchangedPackageIsReadOnceAndAChangedOneAgain) {
    FwPackageBuilder small;
    small.chip(chipImage(0x18, 1, 0, std::vector<uint8_t>(64, 0x5A)));
    FwPackageBuilder smallBroken = small;
    smallBroken.flipByte(small.imageOffset(0) + 10);
    const std::string path = root.path() + "/p.fw";
    // Small, so that a rewrite often falls within the tick of the last one.
    for (int i = 0; i < 20; ++i) {
        const bool broken = i % 2 == 1;
        write((broken ? smallBroken : small).build());
        EXPECT_EQ(unpack(path), broken ? FwCheck_Corrupt : FwCheck_Accepted) << "rewritten in place at once, " << i;
    }

    FwPackageBuilder good;
    good.chip(chipImage(0x18, 1, 0, std::vector<uint8_t>(1 << 20, 0x5A)));
    FwPackageBuilder broken = good;
    broken.flipByte(good.imageOffset(0) + 10);
    // Checked right after it was written, and not read again after that.
    write(good.build());
    EXPECT_EQ(unpack(path), FwCheck_Accepted);
    const auto before = zelvotest::processIoCount(0, "rchar:");
    ASSERT_TRUE(before);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(unpack(path), FwCheck_Accepted);
    EXPECT_LT(zelvotest::processIoCount(0, "rchar:").value_or(0) - *before, good.size())
        << "four checks of an unchanged package";
    EXPECT_EQ(unpacker.getChipBlockList().size(), 1u);

    std::filesystem::rename(write(broken.build(), "other.fw"), path);
    EXPECT_EQ(unpack(path), FwCheck_Corrupt) << "replaced under its name";
}

// A package of many small blocks is read in proportion to its bytes: its CRC
// pass once, and each block head no more than the head.
TEST_F(FwFileUnpackTest, APackageOfManySmallBlocksIsReadAboutOnce) {
    FwPackageBuilder p;
    for (int i = 0; i < 256; ++i) p.chip(chipImage(0x18, 1, uint8_t(i), std::vector<uint8_t>(16, uint8_t(i))));
    const std::string path = write(p.build());
    const auto before = zelvotest::processIoCount(0, "rchar:");
    ASSERT_TRUE(before);
    EXPECT_EQ(unpack(path), FwCheck_Accepted);
    const uint64_t first = zelvotest::processIoCount(0, "rchar:").value_or(0) - *before;
    EXPECT_EQ(unpacker.getChipBlockList().size(), 256u);
    EXPECT_LT(first, 3 * p.size()) << "a package of " << p.size() << " bytes checked and walked";
    EXPECT_EQ(unpack(path), FwCheck_Accepted);
    EXPECT_LT(zelvotest::processIoCount(0, "rchar:").value_or(0) - *before - first, 2 * p.size())
        << "walked again, unchanged";
}
