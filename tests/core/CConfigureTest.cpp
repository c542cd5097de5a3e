/*
 * Checks which paths CConfigure hands out and which of them it creates on the real file system.
 * Each case sets up a fresh TempRoot before its CConfigure, and root.at() turns a fixed device
 * path into the one expected under that root. The getters create directories as a side effect, so
 * the order of calls and checks matters within a case.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/CConfigure.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(CConfigure, GettersMapUnderTheRootAndCreateTheirDirectories) {
    zelvotest::TempRoot root;
    CConfigure config;
    struct Case {
        // A pointer to a const member function without parameters lets one loop drive the whole
        // table. getOsdItemDir and getOsdDrawDir take arguments, so they cannot be rows here and
        // have cases of their own below.
        std::string (CConfigure::*getter)() const;
        const char* fixed;
        // False for the font directories and the partition files: their getters only name a path,
        // and nothing may appear there.
        bool created;
    };
    // Order matters for backUpData: its row stands before those of imageLibrary, manualBackUp and
    // autoBackUp. Creating one of these first would make the parent as well, and the parent's own
    // row would then prove nothing.
    const Case cases[] = {
        {&CConfigure::getLogDir, "/data/local/videoProcessor/logs", true},
        {&CConfigure::getUpdateDir, "/data/local/videoProcessor/update", true},
        {&CConfigure::getSaveParamDir, "/data/local/videoProcessor/saveParam", true},
        {&CConfigure::getBackUpDataDir, "/data/local/videoProcessor/backUpData", true},
        {&CConfigure::getTempBackUpDataDir, "/data/local/tmp/videoProcessor/backUpData", true},
        {&CConfigure::getImageLibraryBackUpDir, "/data/local/videoProcessor/backUpData/imageLibrary", true},
        {&CConfigure::getExportDir, "/data/local/tmp/videoProcessor/export", true},
        {&CConfigure::getManualBackUpDir, "/data/local/videoProcessor/backUpData/manualBackUp", true},
        {&CConfigure::getAutoBackUpDir, "/data/local/videoProcessor/backUpData/autoBackUp", true},
        {&CConfigure::getMasterControlImportDir, "/data/local/masterControl/backupData/import", true},
        {&CConfigure::getWebImportDir, "/data/local/web/backupData/import", true},
        {&CConfigure::getMasterControlExportDir, "/data/local/masterControl/backupData/export", true},
        {&CConfigure::getWebUpgradeDir, "/data/local/web/upgrade/", true},
        {&CConfigure::getWebFrontBoardUpgradeDir, "/data/local/web/frontBoardUpgrade", true},
        {&CConfigure::getThumbnailDir, "/data/local/masterControl/thumbnail", true},
        {&CConfigure::getOsdDir, "/data/local/masterControl/osd", true},
        {&CConfigure::getSystemFontDir, "/system/web/jetty/webapps/ROOT/assets/fonts", false},
        {&CConfigure::getWebFontDir, "/data/local/web/fonts", false},
        {&CConfigure::getSystemDynamicPartitionFile, "/system/bin/dynamicPartition.bin", false},
        {&CConfigure::getSystemExtDynamicPartitionFile, "/system_ext/priv-app/dynamicPartition.bin", false},
        {&CConfigure::getWebBackupImportDir, "/data/local/masterControl/webBackup/import", true},
        {&CConfigure::getWebBackupExportDir, "/data/local/web/webBackup/export", true},
    };
    for (const auto& c : cases) {
        // The parentheses around config.*c.getter are required, because a call binds tighter than
        // the .* operator.
        std::string path = (config.*c.getter)();
        EXPECT_EQ(path, root.at(c.fixed));
        // Checked after the call, since it is the getter that makes the directory. For rows that
        // are not created, a missing path counts as false.
        EXPECT_EQ(fs::is_directory(path), c.created) << c.fixed;
        // A second call changes nothing.
        EXPECT_EQ((config.*c.getter)(), path);
        // getWebUpgradeDir is the one path that ends in a slash; the others must not, so a caller
        // has to add the separator itself when appending a name.
        if (std::string(c.fixed) != "/data/local/web/upgrade/") {
            EXPECT_NE(path.back(), '/') << c.fixed;
        }
    }
}

// The choice between the two temporary directories is made anew at each call, so one CConfigure
// object gives different answers before and after "/tmp" appears.
TEST(CConfigure, TemporaryDirectoriesFollowTheTmpRule) {
    zelvotest::TempRoot root;
    CConfigure config;
    // No "/tmp" under the root: everything falls back to /data/local/tmp.
    EXPECT_EQ(config.getTmpDir(), root.at("/data/local/tmp"));
    EXPECT_EQ(config.getTempSaveParamDir(), root.at("/data/local/tmp/videoProcessor/saveParam"));
    EXPECT_TRUE(fs::is_directory(root.at("/data/local/tmp/videoProcessor/saveParam")));
    EXPECT_EQ(config.getOsdDrawDir(3), root.at("/data/local/tmp/videoProcessor/osd/draw/outputGroup3"));

    // Created after the same object has already answered with the fallback: a path remembered from
    // the first calls would fail the checks that follow.
    fs::create_directories(root.at("/tmp"));
    EXPECT_EQ(config.getTmpDir(), root.at("/tmp"));
    EXPECT_EQ(config.getTempSaveParamDir(), root.at("/tmp/videoProcessor/saveParam"));
    EXPECT_TRUE(fs::is_directory(root.at("/tmp/videoProcessor/saveParam")));
    EXPECT_EQ(config.getOsdDrawDir(255), root.at("/tmp/videoProcessor/osd/draw/outputGroup255"));
    EXPECT_TRUE(fs::is_directory(root.at("/tmp/videoProcessor/osd/draw/outputGroup255")));
    // The export and temporary backup directories always stay under /data/local/tmp.
    EXPECT_EQ(config.getExportDir(), root.at("/data/local/tmp/videoProcessor/export"));
}

TEST(CConfigure, OsdItemDirectoryAndExistingFiles) {
    zelvotest::TempRoot root;
    CConfigure config;
    // Both numbers go into the path in decimal: group 2 and item 15 give "outputGroup2/id15".
    std::string item = config.getOsdItemDir(2, 15);
    EXPECT_EQ(item, root.at("/data/local/masterControl/osd/outputGroup2/id15"));
    EXPECT_TRUE(fs::is_directory(item));
    EXPECT_EQ(config.getOsdItemDir(0, 65535), root.at("/data/local/masterControl/osd/outputGroup0/id65535"));

    // An existing path is left alone, even a file; a path under a file cannot be made.
    zelvotest::writeFile(root.at("/data/local/file"), "x");
    EXPECT_TRUE(CConfigure::createDirIfMissing(root.at("/data/local/file")));
    EXPECT_TRUE(fs::is_regular_file(root.at("/data/local/file")));
    // The parent is a regular file, so creation must fail. The failure is reported by the return
    // value; an exception would fail the test.
    EXPECT_FALSE(CConfigure::createDirIfMissing(root.at("/data/local/file/sub")));
}

}  // namespace
