// The layer source cache and the clip lookups of the layer inputs.
#include <gtest/gtest.h>

#include <vector>

#include "device/CBasicData.h"
#include "device/CInputBoardSimulator.h"
#include "device/CInputPortSimulator.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

namespace {

// Builds a layer record that refers to an input by slot and video index. The board type, board
// index and video type are the same fixed values as in videoOf, so a layer and a videoOf with
// equal slot and index name the same input. The default flags 0x08 stand for a layer the cache
// takes in; a test passes other flags to get one it skips.
tagSOGLayerInfo cachedLayer(uint32_t id, uint16_t slot, uint8_t videoIdx, uint8_t flags = 0x08, uint8_t clipId = 0) {
    tagSOGLayerInfo l{};
    l.layerId = id;
    l.sourceType = 0;
    l.boardSlot = slot;
    l.boardType = 0x18;
    l.boardIdx = 1;
    l.videoType = 0x22;
    l.videoIdx = videoIdx;
    l.clipId = clipId;
    l.flags = flags;
    return l;
}

// The lookup side of cachedLayer. If its fixed board and video values drift from those in
// cachedLayer, lookups of stored videos miss.
tagSVideoId videoOf(uint16_t slot, uint8_t videoIdx) {
    tagSVideoId v{};
    v.slot = slot;
    v.boardType = 0x18;
    v.boardIdx = 1;
    v.videoType = 0x22;
    v.videoIdx = videoIdx;
    return v;
}

class LayerSourceCacheTest : public ChassisTest {};

}  // namespace

TEST_F(LayerSourceCacheTest, RebuildStoresTheShownVideoOfEachOfTheFirstSixPositions) {
    COutputGroup* g = helper->addOutputGroup(2, 1, 0);
    // Two shown video layers around a hidden one and a background.
    tagSOGLayerInfo background = cachedLayer(1, 16, 0);
    background.sourceType = 3;
    // Only layers 2 and 4 may take a position. The first layer falls out by its source type 3, the
    // third by its flags, 0x48 being the usual 0x08 plus 0x40. Positions are counted over the
    // layers that remain, so layer 4 lands at position 1, not 3.
    g->setOGLayers({background, cachedLayer(2, 16, 0), cachedLayer(3, 16, 1, 0x48), cachedLayer(4, 16, 2)});
    EXPECT_FALSE(helper->hasLayerSourceCache());
    const int32_t generation = helper->getLayerSourceGeneration();

    EXPECT_EQ(helper->updateLayerSourceCache(), 1);
    EXPECT_TRUE(helper->hasLayerSourceCache());
    EXPECT_EQ(helper->getLayerSourceGeneration(), generation + 1);
    uint8_t state = 0;
    // A key is the group index times six plus the position: 2 x 6 + 0 = 12. Group 2 thus owns keys
    // 12 to 17.
    const int16_t base = CDeviceSimulatorHelper::layerSourceKey(2, 0);
    EXPECT_EQ(base, 12);
    EXPECT_TRUE(helper->getLayerBackupState(base, videoOf(16, 0), state));
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(helper->getLayerBackupState(base + 1, videoOf(16, 2), state)) << "the hidden layer is skipped";
    // Positions without a layer, keys 14 to 17, are stored too, with an empty video, so a lookup
    // with a default tagSVideoId finds them.
    for (int16_t k = base + 2; k < base + 6; ++k) EXPECT_TRUE(helper->getLayerBackupState(k, tagSVideoId{}, state)) << k;
    // Key 18 would belong to group 3, which was not added. The state still holds the result of the
    // last hit, so the 255 below shows that a miss overwrites it.
    EXPECT_FALSE(helper->getLayerBackupState(base + 6, tagSVideoId{}, state));
    EXPECT_EQ(state, 255);
    EXPECT_FALSE(helper->getLayerBackupState(base, videoOf(16, 2), state)) << "key and video must both match";
    EXPECT_EQ(state, 255);
}

TEST_F(LayerSourceCacheTest, RebuildResetsBackupStatesAndKeepsEntriesOfGroupsThatWent) {
    COutputGroup* g0 = helper->addOutputGroup(0, 1, 0);
    g0->setOGLayers({cachedLayer(1, 16, 0)});
    helper->addOutputGroup(1, 1, 0)->setOGLayers({cachedLayer(2, 16, 3)});
    helper->updateLayerSourceCache();

    // Marks key 0, group 0 position 0, as state 1. Without this the later 0 would prove nothing,
    // since the rebuild had stored 0 already.
    helper->updateLayerBackupState(0, {videoOf(16, 0), 1});
    uint8_t state = 0;
    ASSERT_TRUE(helper->getLayerBackupStateByVideo(videoOf(16, 0), state));
    EXPECT_EQ(state, 1);

    // Group 1 had its layer at key 1 x 6 + 0 = 6. The rebuild after the delete writes only the
    // groups that exist, so that key is left as it was and can still be found below.
    helper->deleteOutputGroup(1);
    helper->updateLayerSourceCache();
    ASSERT_TRUE(helper->getLayerBackupStateByVideo(videoOf(16, 0), state));
    EXPECT_EQ(state, 0) << "a rebuild starts every state at 0";
    EXPECT_TRUE(helper->getLayerBackupState(6, videoOf(16, 3), state)) << "the gone group's entry stays";
    EXPECT_FALSE(helper->getLayerBackupStateByVideo(videoOf(17, 0), state));
    EXPECT_EQ(state, 255);
}

// While the status steps follow the FPGA's switching (hot backup on, device
// mode not 1) a rebuild keeps the backup state of a layer whose input stays:
// the FPGA still shows it, and reports only a change of it.
TEST_F(LayerSourceCacheTest, RebuildKeepsTheFpgasBackupStateOfALayerWhoseInputStaysWhileItIsFollowed) {
    // Each row starts from state 1 for input 0 and names the state expected after a second
    // rebuild. All three conditions must hold for the 1 to survive: hot backup on, device mode not
    // 1, and the same input at the same position.
    const struct {
        const char* name;
        uint8_t globalEnable, deviceMode, newInput;
        int kept;
    } cases[] = {
        {"followed, same input", 1, 0, 0, 1},
        {"followed, another input", 1, 0, 1, 0},
        {"hot backup off", 0, 0, 0, 0},
        {"device mode 1", 1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The helper lives through all rows, so both settings are written in each one; a value
        // left from the row before would decide the result.
        CBasicData& basic = helper->getProcessorParam();
        basic.setInputHotBackupGlobalEnable(c.globalEnable);
        basic.setDeviceMode(c.deviceMode);
        COutputGroup* g0 = helper->getOutputGroup(0) ? helper->getOutputGroup(0) : helper->addOutputGroup(0, 1, 0);
        g0->setOGLayers({cachedLayer(1, 16, 0)});
        helper->updateLayerSourceCache();
        // Set after the first rebuild, which may itself reset the state. From here only the second
        // rebuild can turn the 1 into 0.
        helper->updateLayerBackupState(0, {videoOf(16, 0), 1});

        g0->setOGLayers({cachedLayer(1, 16, c.newInput)});
        helper->updateLayerSourceCache();
        // Starts at a value no row expects, so a lookup that wrote nothing could not pass for a
        // kept or a reset state.
        uint8_t state = 255;
        ASSERT_TRUE(helper->getLayerBackupState(0, videoOf(16, c.newInput), state));
        EXPECT_EQ(+state, c.kept);
    }
}

TEST_F(LayerSourceCacheTest, KeysOfHighGroupIndexesDoNotWrapOntoGroupZero) {
    // Group 0 needs three layers so that its position 2 holds a real video. If the key of group 43
    // wrapped, its video would replace that one and the lookup at key 2 would miss.
    helper->addOutputGroup(0, 1, 0)->setOGLayers({cachedLayer(1, 16, 0), cachedLayer(2, 16, 1), cachedLayer(3, 16, 2)});
    helper->addOutputGroup(43, 1, 0)->setOGLayers({cachedLayer(4, 17, 5)});
    helper->updateLayerSourceCache();
    uint8_t state = 0;
    // 43 x 6 = 258, which an 8-bit key would fold onto group 0's position 2.
    EXPECT_TRUE(helper->getLayerBackupState(2, videoOf(16, 2), state));
    EXPECT_TRUE(helper->getLayerBackupState(CDeviceSimulatorHelper::layerSourceKey(43, 0), videoOf(17, 5), state));
}

TEST_F(LayerSourceCacheTest, ClipLookupsFollowThePortAndItsAppliedClip) {
    applyStandardSlots();
    auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(16, 16, 0x18, 0, 4, 1, 1, 0xF0));
    // The port has video type 0x22 and index 1 on the board in slot 16, which is what
    // cachedLayer(..., 16, 1, ...) refers to.
    CInputPortSimulator* port = board->addInputPort(0x22, 1, 1);
    COutputGroup* g0 = helper->addOutputGroup(0, 1, 0);
    COutputGroup* g1 = helper->addOutputGroup(1, 1, 0);
    g0->setOGLayers({cachedLayer(1, 16, 1, 0x08, 3)});
    g1->setOGLayers({cachedLayer(2, 16, 1, 0x08, 4), cachedLayer(3, 16, 1, 0x08, 3)});
    // A group counts as soon as one of its layers uses the port with that clip id: g1 is found for
    // clip 3 through its second layer and for clip 4 through its first.
    EXPECT_EQ(helper->getOutputGroupsUsingInputClip(port, 3), (std::vector<COutputGroup*>{g0, g1}));
    EXPECT_EQ(helper->getOutputGroupsUsingInputClip(port, 4), (std::vector<COutputGroup*>{g1}));
    EXPECT_TRUE(helper->getOutputGroupsUsingInputClip(port, 5).empty());
    EXPECT_TRUE(helper->getOutputGroupsUsingInputClip(nullptr, 3).empty());

    tagSVideoClipInfo clip{};
    clip.id = 9;
    clip.clipSwitch = 1;
    // Filler values, so that a field the call fails to write stands out against the port's applied
    // clip.
    clip.x = clip.y = clip.width = clip.height = 77;
    tagSVideoId video = videoOf(16, 1);
    ASSERT_TRUE(helper->getLayerInputAppliedClip(0, 0, video, clip));
    const tagSVideoClipInfo applied = port->getVideoSource()->getAppliedVideoClip();
    EXPECT_EQ(clip.clipSwitch, applied.clipSwitch);
    EXPECT_EQ(+clip.x, +applied.x);
    EXPECT_EQ(+clip.y, +applied.y);
    EXPECT_EQ(+clip.width, +applied.width);
    EXPECT_EQ(+clip.height, +applied.height);
    EXPECT_EQ(clip.id, 9) << "only the switch and the rectangle are copied";
    EXPECT_TRUE(helper->getLayerInputAppliedClip(7, 0, video, clip)) << "the group itself takes no part";
    video.videoIdx = 2;
    EXPECT_FALSE(helper->getLayerInputAppliedClip(0, 0, video, clip)) << "no such port";
    // The port in slot 16 is still there, so the refusal comes only from the lack of groups. Group
    // 7 did not exist above either, and yet the lookup worked while other groups did.
    helper->deleteAllOutputGroups();
    EXPECT_FALSE(helper->getLayerInputAppliedClip(0, 0, videoOf(16, 1), clip)) << "no group at all";
}

// Every model operation that replaces layers wholesale must leave the cache
// describing the new layers, or hot-backup lookups answer for the old ones.
TEST_F(LayerSourceCacheTest, ResetAndBypassChangesRefreshTheCache) {
    struct Case {
        const char* name;
        void (*run)(CDeviceSimulatorHelper&);
    } cases[] = {
        {"factory reset", [](CDeviceSimulatorHelper& h) { h.resetToFactoryDefault(false, false, false, true, false); }},
        {"enter bypass", [](CDeviceSimulatorHelper& h) { h.enterBypassModePretreated(); }},
        {"exit bypass", [](CDeviceSimulatorHelper& h) { h.exitBypassModePretreated(); }},
    };
    // Setting layers does not build the cache, so the factory reset in the first round has to
    // create it itself. The rounds share one helper and run in order: the bypass is entered before
    // it is left.
    helper->addOutputGroup(0, 1, 0)->setOGLayers({cachedLayer(1, 16, 0)});
    for (const Case& c : cases) {
        const int32_t generation = helper->getLayerSourceGeneration();
        c.run(*helper);
        // Only a rise is asked for, not a rise by one, so an operation may rebuild the cache more
        // than once.
        EXPECT_GT(helper->getLayerSourceGeneration(), generation) << c.name;
        EXPECT_TRUE(helper->hasLayerSourceCache()) << c.name;
    }
}
