/*
 * Checks the in-memory lists behind the IP cameras: the camera list, the joint configs with the
 * one in use, and the camera states kept per board. No fixture is needed, as each test fills its
 * own object from the small builders here. Lookups report through an out parameter and return
 * whether they found anything, while changes return 1 or 0.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "device/CIpcListData.h"
#include "device/IpcManageInfo.h"

namespace {

tagSIpcInfo camera(uint16_t id, const char* name) {
    tagSIpcInfo c{};
    c.id = id;
    // strncpy adds no terminator when the name fills the field, so names given here must be
    // shorter than it.
    std::strncpy(c.name, name, sizeof(c.name));
    return c;
}

// Lays the cameras out in one row, 1920 apart: the third has ipcId 102 and x = 3840. ipcCnt
// matches the number of items, which the damaged-count test breaks on purpose.
tagSIpcJointConfig config(uint16_t id, uint8_t cameras) {
    tagSIpcJointConfig c{};
    c.configId = id;
    c.ipcCnt = cameras;
    c.rows = 1;
    c.columns = cameras;
    for (uint8_t i = 0; i < cameras; ++i) {
        tagSIpcJointItem item{};
        item.locationId = i;
        item.ipcId = static_cast<uint16_t>(100 + i);
        item.x = i * 1920u;
        item.width = 1920;
        c.items.push_back(item);
    }
    return c;
}

}  // namespace

TEST(IpcList, DuplicateIdsKeptAndFirstWins) {
    CIpcListData list;
    list.addIpcInfo(camera(7, "first"));
    list.addIpcInfo(camera(7, "second"));
    EXPECT_EQ(list.getIpcInfoList().size(), 2u);
    tagSIpcInfo out{};
    ASSERT_TRUE(list.getIpcInfoById(7, out));
    EXPECT_STREQ(out.name, "first");
    // Starts at 9 so that the 0 written by the lookup can be seen.
    uint16_t pos = 9;
    EXPECT_TRUE(list.getIpcInfoIndex(7, pos));
    EXPECT_EQ(pos, 0);
    EXPECT_FALSE(list.getIpcInfoById(8, out));
}

TEST(IpcList, ClearResetsLastIdOnlyWhenThereWasSomething) {
    CIpcListData list;
    list.setLastId(5);
    EXPECT_EQ(list.clearIpcInfo(), 0);
    EXPECT_EQ(list.getLastId(), 5);
    list.addIpcInfo(camera(1, "a"));
    EXPECT_EQ(list.clearIpcInfo(), 1);
    // Back to 1, not 0; clearing an empty list above left 5 alone.
    EXPECT_EQ(list.getLastId(), 1);
}

TEST(IpcJointList, CurrentUseIdNeedsAnExistingConfig) {
    CIpcJointListData joint;
    tagSIpcJointConfig out;
    EXPECT_EQ(joint.getCurrentUseConfig(out), 0);
    joint.addConfig(config(3, 2));
    EXPECT_EQ(joint.setCurrentUseId(9), 0);
    EXPECT_EQ(joint.setCurrentUseId(3), 1);
    EXPECT_EQ(joint.setCurrentUseId(3), 0);
    // A refused id leaves the current one, 3, in force.
    EXPECT_EQ(joint.setCurrentUseId(9), 0);
    uint16_t id = 0;
    joint.getCurrentUseId(id);
    EXPECT_EQ(id, 3);
    ASSERT_EQ(joint.getCurrentUseConfig(out), 1);
    EXPECT_EQ(+out.configId, 3);
    EXPECT_EQ(joint.clearConfig(), 1);
    joint.getCurrentUseId(id);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(joint.clearConfig(), 0);
}

TEST(IpcJointList, UpdateConfigItemwiseOrWhole) {
    CIpcJointListData joint;
    joint.addConfig(config(1, 3));
    // Equal content is no change.
    EXPECT_EQ(joint.updateConfig(1, config(1, 3)), 0);
    EXPECT_EQ(joint.updateConfig(2, config(2, 3)), 0) << "unknown id";

    tagSIpcJointConfig moved = config(1, 3);
    // With the same number of cameras the items are updated singly, so camera 0 stays as it was.
    moved.items[1].y = 540;
    EXPECT_EQ(joint.updateConfig(1, moved), 1);
    tagSIpcJointConfig out;
    joint.getConfigById(1, out);
    EXPECT_EQ(+out.items[1].y, 540u);
    EXPECT_EQ(+out.items[0].y, 0u);

    // A different number of cameras replaces the items as a whole, yet the config keeps its own id
    // and carried bytes.
    tagSIpcJointConfig bigger = config(99, 4);
    bigger.carried[0] = 0x77;
    EXPECT_EQ(joint.updateConfig(1, bigger), 1);
    joint.getConfigById(1, out);
    EXPECT_EQ(out.items.size(), 4u);
    EXPECT_EQ(+out.configId, 1) << "the id stays";
    EXPECT_EQ(+out.carried[0], 0) << "carried bytes stay";
}

TEST(IpcJointList, DamagedCameraCountTouchesNoMissingItem) {
    CIpcJointListData joint;
    tagSIpcJointConfig damaged = config(1, 2);
    damaged.ipcCnt = 9;  // claims more cameras than it holds
    joint.addConfig(damaged);
    tagSIpcJointConfig update = damaged;
    // Both sides claim 9 cameras, but one holds 2 items and the other 1. Only item 0 exists in
    // both, so it alone may be updated, and the second item stays.
    update.items.resize(1);
    update.items[0].x = 5;
    EXPECT_EQ(joint.updateConfig(1, update), 1);
    tagSIpcJointConfig out;
    joint.getConfigById(1, out);
    EXPECT_EQ(out.items.size(), 2u);
    EXPECT_EQ(+out.items[0].x, 5u);
}

TEST(IpcManage, LookupByBoardKeyAndCameraId) {
    tagSIpcManageInfo info;
    info.initIpcManageInfo();
    tagSIpcCameraState state{};
    state.ipcId = 100;
    state.hasSignal = 1;
    info.cameraStates[ipcBoardKey(3, 0x24)].push_back(state);
    tagSIpcCameraState out{};
    EXPECT_TRUE(info.findIpcManageEntry(ipcBoardKey(3, 0x24), 100, out));
    EXPECT_EQ(+out.hasSignal, 1);
    // Board key and camera id must both match; each miss changes just one of them.
    EXPECT_FALSE(info.findIpcManageEntry(ipcBoardKey(4, 0x24), 100, out));
    EXPECT_FALSE(info.findIpcManageEntry(ipcBoardKey(3, 0x24), 101, out));
    info.onvifScanResult.insert("10.0.0.2");
    info.destroyIpcManageInfo();
    EXPECT_TRUE(info.cameraStates.empty());
    EXPECT_TRUE(info.onvifScanResult.empty());
}
