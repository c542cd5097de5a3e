// How backups are numbered, pruned, found and renamed, and how long the
// progress estimate of a restore or manual backup runs.
#include <gtest/gtest.h>

#include <string>

#include "core/FileUtils.h"
#include "params/files/CBackUpFileOpHandle.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(BackUpFileRules, TenAutomaticBackupsLoseTheLowestAndTheNextIsIdxTen) {
    zelvotest::TempRoot root;
    const std::string dir = root.path() + "/autoBackUp";
    zelvo::makeDirs(dir);
    EXPECT_EQ(CBackUpFileOpHandle::makeRoomForBackUp(dir), 0u) << "an empty directory starts at 0";
    // Out of name order on purpose: idx 10 sorts before idx 2 as text.
    for (int i = 0; i <= 9; ++i) zelvotest::writeFile(dir + "/backup_idx" + std::to_string(i) + ".zip", "x");
    // Ten files are cut to nine, leaving room for the one about to be written. The idx returned is
    // one past the highest, 9 + 1, and the gap at 0 is not reused.
    EXPECT_EQ(CBackUpFileOpHandle::makeRoomForBackUp(dir), 10u);
    EXPECT_FALSE(zelvo::isRegularFile(dir + "/backup_idx0.zip"));
    EXPECT_EQ(zelvo::listRegularFiles(dir).size(), 9u);
    zelvotest::writeFile(dir + "/backup_idx10.zip", "x");
    // The highest idx has to be found as a number: the last name as text is backup_idx9.zip, which
    // would give 10 again and overwrite the newest backup.
    EXPECT_EQ(CBackUpFileOpHandle::makeRoomForBackUp(dir), 11u);
    EXPECT_FALSE(zelvo::isRegularFile(dir + "/backup_idx1.zip")) << "by idx, not by name";
    EXPECT_TRUE(zelvo::isRegularFile(dir + "/backup_idx10.zip"));
    EXPECT_EQ(CBackUpFileOpHandle::findBackUpFile(dir, 10), dir + "/backup_idx10.zip");
    // The pruned idx 1 must not match backup_idx10.zip, whose number begins with the same digit.
    EXPECT_EQ(CBackUpFileOpHandle::findBackUpFile(dir, 1), "");
}

TEST(BackUpFileRules, RenameKeepsTheIdxAndNamesFromTheHostAreChecked) {
    EXPECT_EQ(CBackUpFileOpHandle::renamedBackUpName("old_idx3.zip", "B"), "B_idx3.zip");
    // Digits in the old name do not disturb the idx, which is taken from the _idx part.
    EXPECT_EQ(CBackUpFileOpHandle::renamedBackUpName("bk1_idx0.zip", "bk2"), "bk2_idx0.zip");
    for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "a\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CBackUpFileOpHandle::isSafeBackUpName(bad));
    }
    // Two dots inside a longer name are allowed; they are refused as the whole name or next to a
    // separator.
    for (const char* good : {"bk1", "Hall A 2024", "a..b"}) EXPECT_TRUE(CBackUpFileOpHandle::isSafeBackUpName(good));
}

// A restore takes 3 s plus one per whole 15 MiB: 100 / 15 + 3 = 9. At 1000 MiB that would be 69,
// but the estimate stops at 32.
TEST(BackUpFileRules, EstimatesFollowThePackageAndLibrarySizes) {
    const uint64_t MiB = 1024 * 1024;
    struct Case {
        uint64_t bytes;
        uint32_t restore, manual;
    } cases[] = {
        {0, 3, 3}, {MiB - 1, 3, 3}, {MiB, 3, 3}, {60 * MiB, 7, 3}, {100 * MiB, 9, 12}, {1000 * MiB, 32, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(CBackUpFileOpHandle::restoreSeconds(c.bytes), c.restore);
        EXPECT_EQ(CBackUpFileOpHandle::manualBackUpSeconds(c.bytes), c.manual);
    }
}

}  // namespace
