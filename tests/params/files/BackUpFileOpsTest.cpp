// The backup operations on real files: an automatic backup packs the model
// and takes the next idx after pruning, rename and delete find a backup by its
// idx, an automatic backup is exported without an image-library archive, and
// the progress estimate is paced by the package size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "params/files/CBackUpFileOpHandle.h"
#include "params/files/CParamBackUp.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

class BackUpFileOps : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        helper->initDefaultOutputGroups();
        // The operations take the model lock themselves, as on the backup thread.
        modelHold.unlock();
    }

    void deal(const std::string& name, EParamBackUpType kind, uint64_t key) {
        CBackUpFileOpHandle({}, {}).dealBackUpRequest(name, kind, key);
    }

    const CConfigure config{};
};

TEST_F(BackUpFileOps, AnAutomaticBackupPrunesToNineAndTakesTheNextIdx) {
    const std::string dir = config.getAutoBackUpDir();
    for (int i = 0; i <= 9; ++i) zelvotest::writeFile(dir + "/backup_idx" + std::to_string(i) + ".zip", "old");
    deal("", EParamBackUpType_Auto, 0);
    EXPECT_FALSE(zelvo::isRegularFile(dir + "/backup_idx0.zip"));
    const std::string added = dir + "/backup_idx10.zip";
    ASSERT_TRUE(zelvo::isRegularFile(added));
    EXPECT_EQ(std::system(("unzip -tqq '" + added + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(zelvo::listRegularFiles(dir).size(), 10u);

    // Exported without an archive: the package lands in the export folder.
    zelvotest::LogCapture log;
    deal("", EParamBackUpType_Export, makeBackUpFileKey(EBackUpFileType_Auto, 10));
    EXPECT_TRUE(log.contains("copy src image:"));
    EXPECT_TRUE(zelvo::isRegularFile(config.getExportDir() + "/backup_idx10.zip")) << log.text();

    deal("", EParamBackUpType_Delete, makeBackUpFileKey(EBackUpFileType_Auto, 10));
    EXPECT_FALSE(zelvo::isRegularFile(added));
}

TEST_F(BackUpFileOps, RenameKeepsTheIdxAndRefusesNamesThatLeaveTheFolder) {
    const std::string dir = config.getManualBackUpDir();
    zelvotest::writeFile(dir + "/old_idx3.zip", "package");
    zelvotest::writeFile(dir + "/other_idx4.zip", "package");
    deal("B", EParamBackUpType_Rename, makeBackUpFileKey(EBackUpFileType_Manual, 3));
    EXPECT_TRUE(zelvo::isRegularFile(dir + "/B_idx3.zip"));
    EXPECT_FALSE(zelvo::isRegularFile(dir + "/old_idx3.zip"));
    for (const char* bad : {"../x", "a/b", ".."}) {
        SCOPED_TRACE(bad);
        deal(bad, EParamBackUpType_Rename, makeBackUpFileKey(EBackUpFileType_Manual, 4));
        EXPECT_TRUE(zelvo::isRegularFile(dir + "/other_idx4.zip"));
    }
    EXPECT_FALSE(zelvo::isRegularFile(config.getBackUpDataDir() + "/x_idx4.zip"));
    // No backup with that idx: nothing moves.
    deal("C", EParamBackUpType_Rename, makeBackUpFileKey(EBackUpFileType_Manual, 9));
    EXPECT_EQ(zelvo::listRegularFiles(dir).size(), 2u);
}

TEST_F(BackUpFileOps, TheEstimateFollowsThePackageAndPacesTheReport) {
    // A 60 MiB restore: 60 / 15 + 3 = 7 s, 1 s between the first steps.
    const std::string package = config.getManualBackUpDir() + "/big_idx2.zip";
    zelvotest::writeFile(package, "");
    std::filesystem::resize_file(package, 60ull << 20);
    CBackUpFileOpHandle handle({}, {});
    EXPECT_EQ(handle.calculateBackUpPossessTime(EParamBackUpType_Restore, makeBackUpFileKey(1, 2)), 7u);
    EXPECT_EQ(CBackUpFileOpHandle::progressStepSeconds(7), 1u);
    EXPECT_EQ(handle.calculateBackUpPossessTime(EParamBackUpType_Restore, makeBackUpFileKey(1, 5)), 3u)
        << "no package: the shortest estimate";
    EXPECT_EQ(CBackUpFileOpHandle::progressStepSeconds(3), 0u) << "0 to 8000 without pauses";
    EXPECT_EQ(CBackUpFileOpHandle::progressStepSeconds(0), 1u);

    // With the operation already over the report ends one step past 8000.
    zelvotest::LogCapture log;
    handle.sendProgressToHost(EParamBackUpType_Restore);
    uint32_t state = 0;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        ASSERT_TRUE(helper->getProcessorParam().getProcessState(DeviceWork_BackupFile, state));
    }
    EXPECT_EQ(state, 255u | 8100u << 16);
    EXPECT_EQ(log.count("slowImportPerctent"), 1u);
}

}  // namespace
