// The upgrader base's status codes, flash work model and installation
// steps, and the upgrade manager's choice of upgrader class.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/DeviceRoot.h"
#include "platform/ShellRunner.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CFwUpgradeBase.h"
#include "upgrade/CUpgradeManager.h"

namespace {

// Runs the shared upgrade code through a subclass whose own upgrade and lock steps do nothing, so
// the tests call the base's methods directly. They cover the mapping of percent and result to a
// status code, the units of work counted for a flash image, and command steps run under a time
// limit. Two further tests ask the manager which upgrader kind fits a board, chip class and chip
// index, and give it a request type it refuses. The cases sit in tables, and the flash and command
// tests build a new upgrader for each row, so no progress or result carries over.
class ModelUpgrader : public CFwUpgradeBase {
public:
    ModelUpgrader(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block)
        : CFwUpgradeBase(std::move(chips), std::move(block), 0, {}, nullptr) {}
    void upgrade() override {}
    void lockIO(bool) override {}
};

// Sets just the two head fields that the flash cases vary; the rest of the block keeps its initial
// values.
std::shared_ptr<const tagSFwChipBlock> blockOf(uint8_t boardType, uint8_t chipTypeCode) {
    auto block = std::make_shared<tagSFwChipBlock>();
    block->head.boardType = boardType;
    block->head.chipTypeCode = chipTypeCode;
    return block;
}

// A chip type code of each class, as the package carries it.
uint8_t codeOfClass(uint8_t chipClass) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. The
    // lowest matching code wins.
    for (int code = 0; code < 256; ++code)
        if (chipTypeParse(static_cast<uint8_t>(code)) == chipClass) return static_cast<uint8_t>(code);
    // Also the answer when no code parses to the class, so 0 alone does not prove a match.
    return 0;
}

}  // namespace

TEST(UpgradeBase, StatusCodeFromPercentAndResult) {
    zelvotest::LogCapture log;
    ModelUpgrader upgrader({}, nullptr);
    struct Case {
        uint8_t percent, result, code;
    } cases[] = {
        {0, 0, 255}, {99, 0, 255}, {100, 0, 0}, {50, 2, 2}, {100, 1, 1}, {100, 3, 3}, {20, 7, 3}, {100, 255, 3},
    };
    // With result 0 the percent decides: 99 gives 255, 100 gives 0. A nonzero result wins at any
    // percent: 1, 2 and 3 pass through, and others such as 7 or 255 become 3.
    for (const Case& c : cases)
        EXPECT_EQ(upgrader.tranUpgradeResult(c.percent, c.result), c.code)
            << int(c.percent) << "% result " << int(c.result);
    // The log carries the raw result 7, not the 3 it was mapped to.
    EXPECT_TRUE(log.contains("tranUpgradeResult upgrade fail, result=7"));
}

TEST(UpgradeBase, FlashWorkModelFollowsTheImageAndTheChip) {
    const tagSUpgradeChip class1{.slot = 0, .boardType = 0xF0, .chipClass = 1};
    const tagSUpgradeChip class2{.slot = 1, .boardType = 0x20, .chipClass = 2};
    const tagSUpgradeChip power{.slot = 2, .boardType = 0xF9, .chipClass = 2};
    struct Case {
        const char* what;
        tagSUpgradeChip chip;
        std::shared_ptr<const tagSFwChipBlock> block;
        uint32_t length, sectors, pages, weight;
        int32_t total;
    } cases[] = {
        {"partial sector and page", class2, nullptr, 65537, 2, 257, 10, 257 * 10 + 600 + 6000},
        {"class 1: whole sectors only", class1, blockOf(0xF0, codeOfClass(1)), 65537, 1, 256, 1,
         256 * 1 + 300 + 6000},
        {"input board class 2", class2, blockOf(0x20, codeOfClass(2)), 256, 1, 1, 6, 6 + 300 + 6000},
        {"power board", power, blockOf(0xF9, codeOfClass(2)), 131072, 2, 512, 15, 14280},
    };
    // The total is pages times weight, plus 300 per sector, plus 6000. For 65537 bytes the extra
    // byte adds a sector and a page (2 and 257), but class 1 drops it (1 and 256). The first row
    // has no block and gets weight 10, though the same chip with a block gets 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelUpgrader upgrader({c.chip}, c.block);
        upgrader.initFlashParam(c.length);
        EXPECT_EQ(upgrader.getSectorCount(), c.sectors);
        EXPECT_EQ(upgrader.getPageCount(), c.pages);
        EXPECT_EQ(upgrader.getPageWeight(), c.weight);
        EXPECT_EQ(upgrader.getTotalWork(), c.total);
    }
    ModelUpgrader upgrader({power}, blockOf(0xF9, codeOfClass(2)));
    upgrader.initFlashParam(131072);
    // Progress is in hundredths of a percent, rounded down: 600 * 10000 / 14280 is 420.
    EXPECT_EQ(upgrader.addProgress(2 * 300), 420u);  // the erase: 600 of 14280 units
    // Calls add up, so the remaining 13680 units bring the sum to exactly 10000.
    EXPECT_EQ(upgrader.addProgress(14280 - 600), 10000u);
}

TEST(UpgradeBase, FactoryChoosesTheUpgraderClass) {
    struct Case {
        uint8_t boardType, chipClass, chipIdx;
        EUpgraderKind kind;
    } cases[] = {
        {0xC0, 3, 0, EUpgraderKind::RKPreviewBoard}, {0xC0, 1, 0, EUpgraderKind::FlashBoard},
        {0xF8, 2, 1, EUpgraderKind::FlashBoard},     {0xF8, 2, 2, EUpgraderKind::None},
        {0xF0, 3, 0, EUpgraderKind::RKMain},         {0xF0, 3, 1, EUpgraderKind::WEB},
        {0xF0, 3, 2, EUpgraderKind::RKPreviewBoard}, {0xF0, 3, 3, EUpgraderKind::RKImageLib},
        {0xF0, 3, 4, EUpgraderKind::None},           {0xF0, 1, 7, EUpgraderKind::FlashBoard},
        {0xF0, 0, 0, EUpgraderKind::None},           {0xF9, 2, 0, EUpgraderKind::FlashBoard},
        {0x20, 2, 3, EUpgraderKind::FlashBoard},
    };
    // For board 0xF0 the index picks the kind only in class 3; class 1 gives FlashBoard even at
    // index 7.
    for (const Case& c : cases)
        EXPECT_EQ(CUpgradeManager::upgraderKindFor(c.boardType, c.chipClass, c.chipIdx), c.kind)
            << std::hex << int(c.boardType) << " class " << int(c.chipClass) << " index " << int(c.chipIdx);
}

TEST(UpgradeBase, ARequestOfAnUnknownTypeIsRefused) {
    zelvotest::LogCapture log;
    CUpgradeManager upgrades;
    upgrades.setUpgradeType(0);
    upgrades.upgradeByType("/data/local/videoProcessor/update/logo.bmp");
    EXPECT_TRUE(log.contains("error object"));
    // A refused request must not leave the output restricted.
    EXPECT_FALSE(upgrades.isOutputRestricted());
}

// An installation step is an argument list run by the runner: no shell
// splits its words, its status sets the result, and a hanging one ends at
// its time limit.
TEST(UpgradeBase, InstallationStepsRunAsArgumentListsWithinTheirLimit) {
    zelvotest::TempRoot root;
    platform::setDataRootForTesting("");  // the device: the steps really run
    zelvotest::LogCapture log;
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        bool finalStep;
        int limit;
        bool ok;
        int status;
        uint8_t result;
        const char* line;
    } cases[] = {
        {"final success", {"test", "a b; x", "=", "a b; x"}, true, 10, true, 0, 0, nullptr},
        {"final failure", {"sh", "-c", "exit 4"}, true, 10, false, 4, 2, "failed, status 4"},
        {"intermediate failure", {"false"}, false, 10, false, 1, 3, "runShellCommand false failed, status 1"},
        {"past the limit", {"sleep", "300"}, true, 1, false, platform::kTimedOut, 2, "runShellCommand sleep 300 ended after 1 s"},
    };
    for (const Case& c : cases) {
        ModelUpgrader upgrader({}, nullptr);
        // Neither 9 here nor -7 below is an expected outcome, so a step that failed to write its
        // result or status would show. A failed final step leaves 2, an intermediate one 3.
        upgrader.setResult(9);
        int status = -7;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(upgrader.runShellCommand(c.argv, c.finalStep, &status, c.limit), c.ok) << c.what;
        // Far below the program's own end, however busy the machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120)) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(upgrader.getResult(), c.result) << c.what;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.what;
        }
    }
}
