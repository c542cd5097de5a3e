// The storage figures of the hardware monitor that the manual backup relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/CConfigure.h"
#include "device/CHardwareMonitor.h"
#include "tests/support/TestSupport.h"

TEST(HardwareMonitor, BackupRoomAndCountFollowTheBackupFolder) {
    zelvotest::TempRoot root;
    CHardwareMonitor monitor;
    EXPECT_EQ(monitor.getBackupStorageSize(), 0u);  // not measured yet: no room
    EXPECT_EQ(getManualBackupCount(), 0u);

    const std::string dir = CConfigure().getManualBackUpDir();
    for (const char* name : {"a_idx1.zip", "b_idx2.zip"}) {
        std::ofstream file(dir + "/" + name, std::ios::binary);
        file << std::string(1 << 20, 'x');  // 1 MiB each
    }
    monitor.updateBackupStorageUsage();
    EXPECT_EQ(getManualBackupCount(), 2u);
    const auto storage = monitor.getStorageInfo();
    ASSERT_EQ(storage.count(StorageKind_ManualBackup), 1u);
    const tagSStorageUsage& usage = storage.at(StorageKind_ManualBackup);
    EXPECT_EQ(usage.valid, 1);
    EXPECT_EQ(usage.used, 20);  // 1/10 MiB
    EXPECT_EQ(usage.free, 10240 - 20);
    EXPECT_EQ(monitor.getBackupStorageSize(), uint64_t{10220} * 262144 / 25);

    // More used than the total leaves no room rather than wrapping.
    for (uint64_t used : {uint64_t{2} << 30, uint64_t{7} << 30}) {  // 7 GiB passes the 16-bit field
        monitor.setBackupStorageBytes(used);
        EXPECT_EQ(monitor.getBackupStorageSize(), 0u) << used;
    }
}
