/*
 * Covers preset scenes as records and as slots of an output group: storing, capturing, applying,
 * validating and ordering them, and grouping them for cyclic display. The record tests need no
 * chassis. The others use the fixture's single 3840x2160 input, against which layers are judged
 * present, missing or too large. Many setters return 1 for a change and 0 when nothing changed,
 * and the tests repeat calls to check that. A capture gives a version 2 preset, while one built
 * directly is version 1, and the two are applied differently.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "device/COGPresetScene.h"
#include "tests/device/PresetFixture.h"

using namespace presettest;

TEST(PresetSceneRecord, FreshPresetIsEmptyAndEmptyingKeepsAnEmptyPresetAlone) {
    COGPresetScene p(7);
    EXPECT_EQ(p.getPresetResourceNullFlag(), 1);
    EXPECT_EQ(p.getPresetSceneVersion(), 1);
    EXPECT_EQ(p.getPresetSceneValidFlag(), 0);
    EXPECT_EQ(p.getPresetAttributeColor(), 0xFF000000u);
    EXPECT_EQ(p.getPresetResourceUsage(), tagSPresetResourceUsage{});
    EXPECT_EQ(p.fetchPresetSceneOGInfo().OGPrciseColor.enable, 1);

    p.presetSceneOGInfo().OGLayerInfo.push_back(videoLayer(1, 0, 0, 10, 10));
    // Clearing happens on the change from filled to empty, so a layer added while the flag is
    // already 1 survives this call.
    EXPECT_EQ(p.setPresetResourceNullFlag(1), 0) << "already empty";
    EXPECT_EQ(p.fetchPresetSceneOGInfo().OGLayerInfo.size(), 1u);
    EXPECT_EQ(p.setPresetResourceNullFlag(0), 1);
    const uint8_t name[64] = "hall";
    p.storePresetSceneName(name);
    // This time the flag really changes, and the layers and the name go with it.
    EXPECT_EQ(p.setPresetResourceNullFlag(1), 1);
    EXPECT_TRUE(p.fetchPresetSceneOGInfo().OGLayerInfo.empty());
    EXPECT_EQ(p.getPresetSceneNameText(), "");
}

TEST(PresetSceneRecord, NameReadsAtMost64BytesOfAnUnterminatedBuffer) {
    COGPresetScene p;
    // 64 name bytes followed by more non-zero bytes: only the first 64 count.
    uint8_t buffer[80];
    // With no zero in the 80 bytes, a read past the 64 byte field would show up as a longer name.
    std::memset(buffer, 'A', sizeof(buffer));
    EXPECT_EQ(p.storePresetSceneName(buffer), 1);
    EXPECT_EQ(p.getPresetSceneNameText(), std::string(64, 'A'));
    EXPECT_EQ(p.storePresetSceneName(buffer), 0) << "same name";
    uint8_t shorter[64] = "stage";
    EXPECT_EQ(p.storePresetSceneName(shorter), 1);
    EXPECT_EQ(p.getPresetSceneNameText(), "stage");
    // Index 5 is the first byte after "stage"; without clearing it would still be an 'A'.
    EXPECT_EQ(p.fetchPresetSceneName()[5], 0) << "the old name's tail is cleared";
}

TEST_F(PresetTest, CaptureThenApplyGivesBackTheLayersAndKeepsTheSettings) {
    const std::vector<tagSOGLayerInfo> original{videoLayer(100, 0, 0, 960, 540), videoLayer(101, 960, 0, 960, 540)};
    group->setOGLayers(original);
    group->setBright(5000);
    ASSERT_EQ(group->replacePresetScene(3), 1);

    COGPresetScene p;
    ASSERT_EQ(group->getDesignatedPresetScene(3, p), 1);
    EXPECT_EQ(p.getPresetSceneVersion(), 2);
    EXPECT_EQ(p.getPresetSceneValidFlag(), 1);
    EXPECT_EQ(p.getPresetResourceNullFlag(), 0);
    // The brightness is compared in the low 16 bits of the field.
    EXPECT_EQ(p.fetchPresetSceneOGInfo().OGBrightColor.bright & 0xFFFF, 5000u);
    EXPECT_EQ(p.getPresetInputColors().count({16, 0x18}), 1u) << "input colours are captured";

    // The screen changes, then the preset comes back.
    group->setOGLayers({videoLayer(200, 5, 5, 100, 100)});
    // Success is 0 here, unlike the 1 that replacePresetScene returns above.
    EXPECT_EQ(group->loadPresetScene(3), 0);
    const auto layers = group->getOGLayers();
    // One layer was on screen and two come back, so a version 2 preset replaces the whole list
    // rather than filling existing layers.
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(std::memcmp(layers.data(), original.data(), sizeof(tagSOGLayerInfo) * 2), 0);
}

TEST_F(PresetTest, VersionOnePresetWithMoreLayersThanTheGroupStopsAtTheGroupsLast) {
    group->setOGLayers({videoLayer(1, 0, 0, 10, 10)});
    COGPresetScene p(9);
    p.setPresetResourceNullFlag(0);
    p.presetSceneOGInfo().OGLayerInfo = {videoLayer(1, 1, 1, 20, 20), videoLayer(2, 2, 2, 30, 30),
                                         videoLayer(3, 3, 3, 40, 40)};
    ASSERT_EQ(p.getPresetSceneVersion(), 1);
    // Version 1 writes into layers the group already has. With one on screen, the first preset
    // layer gives it width 20 and the other two are dropped.
    p.applyPresetSceneLayers(*group);
    const auto layers = group->getOGLayers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(+layers[0].width, 20);
}

TEST_F(PresetTest, ValidationOfSourcesAndTheBackgroundArea) {
    struct Case {
        const char* what;
        tagSOGLayerInfo layer;
        uint8_t valid;
    };
    tagSOGLayerInfo missingBoard = videoLayer(1, 0, 0, 10, 10);
    // Neither the slot nor the port matches the fixture's input, so the outcome rests on the other
    // fields of each variant.
    missingBoard.boardSlot = 20;
    missingBoard.videoIdx = 5;
    tagSOGLayerInfo neverPresent = missingBoard;
    neverPresent.videoType = 37;
    tagSOGLayerInfo otherBoardSamePort = videoLayer(1, 0, 0, 10, 10);
    otherBoardSamePort.boardSlot = 3;  // no such board: a later board with port 0 serves
    tagSOGLayerInfo hidden = missingBoard;
    hidden.flags |= kLayerUnbound;     // not active: not tested against the boards
    // The right edge may reach 1048576: -1048576 + 2097152 just fits, and starting one further
    // right gives 1048577. In the last case the sum is 2148532223, which in 32 bits would wrap to
    // a negative number and seem to fit. A layer naming slot 3 is invalid although slot 16 has a
    // port 0.
    const Case cases[] = {
        {"present input", videoLayer(1, 0, 0, 10, 10), 1},
        {"missing input", missingBoard, 0},
        {"video type 37", neverPresent, 1},
        {"named board missing", otherBoardSamePort, 0},
        {"inactive layer", hidden, 1},
        {"area edge", videoLayer(1, -1048576, 0, 2097152, 10), 1},
        {"area edge + 1", videoLayer(1, -1048575, 0, 2097152, 10), 0},
        {"wrapping width", videoLayer(1, 1048576, 0, 0x7FFFFFFF, 10), 0},
    };
    for (const Case& c : cases) {
        COGPresetScene p(1);
        p.setPresetResourceNullFlag(0);
        p.presetSceneOGInfo().OGLayerInfo = {c.layer};
        p.checkPresetSceneValid();
        EXPECT_EQ(p.getPresetSceneValidFlag(), c.valid) << c.what;
        if (c.layer.videoType == 37) {
            // Video type 37 passes without a matching input, but the check marks the layer unbound
            // in the stored preset.
            EXPECT_TRUE(p.fetchPresetSceneOGInfo().OGLayerInfo[0].flags & kLayerUnbound) << c.what;
        }
    }
}

TEST_F(PresetTest, InputColourMapOnlyCountsWhenTheLoadColourFlagIsSet) {
    COGPresetScene p(1);
    p.setPresetResourceNullFlag(0);
    p.presetSceneOGInfo().OGLayerInfo = {videoLayer(1, 0, 0, 10, 10)};
    COGPresetScene::InputColorMap map;
    map[{40, 0x11}].push_back(tagSPresetInputColor{});  // a board that is not there
    p.setPresetInputColors(map);
    p.checkPresetSceneValid();
    EXPECT_EQ(p.getPresetSceneValidFlag(), 1);
    p.setPresetLoadColorAndBright(1);
    // The call returns 1 although the preset has just become invalid, so the verdict must be read
    // from the valid flag.
    EXPECT_EQ(p.checkPresetSceneValid(), 1);
    EXPECT_EQ(p.getPresetSceneValidFlag(), 0);
}

TEST_F(PresetTest, PresetOverInputCapacityIsMarkedAndReported) {
    // The 3840x2160 input exceeds capacity class 0.
    tagSOGLayerInfo layer = videoLayer(100, 0, 0, 100, 100);
    layer.layerCapacity = 0;
    layer.flags |= kLayerUnbound;  // inactive layers are not judged
    group->setOGLayers({layer});
    group->replacePresetScene(4);
    std::vector<uint16_t> exceeded;
    EXPECT_FALSE(group->getResourceExceededPresetScenes(exceeded));

    // Plain assignment drops the unbound bit, so the layer is now active and gets judged. The
    // preset must be captured again to pick this up.
    layer.flags = kLayerSourcePresent;
    group->setOGLayers({layer});
    group->replacePresetScene(4);
    devtest::LogCapture log;
    EXPECT_TRUE(group->getResourceExceededPresetScenes(exceeded));
    EXPECT_EQ(exceeded, std::vector<uint16_t>{4});
    uint8_t flags = 0;
    group->getPresetSceneFlags(4, flags);
    // The mark stays readable in the preset's flags after the id has been reported.
    EXPECT_EQ(flags & COGPresetScene::kResourceExceedFlag, COGPresetScene::kResourceExceedFlag);
    EXPECT_TRUE(log.contains("judgeResourceCapacity: preset = 4, resourceExceed = 1"));
    EXPECT_FALSE(group->getResourceExceededPresetScenes(exceeded)) << "reported once";
}

TEST_F(PresetTest, SlotListDeleteMoveSortAndMissingIds) {
    ASSERT_EQ(group->getPresetSceneCount(), 128u);
    // Ids start out equal to their positions, 0 to 127, so position 128 is past the end and gives
    // 0.
    EXPECT_EQ(group->getPresetSceneIdByIdx(128), 0);
    EXPECT_EQ(group->deletePresetScene(5), 1);
    EXPECT_EQ(group->getPresetSceneIdByIdx(5), 6);
    EXPECT_EQ(group->deletePresetScene(5), 0);
    // The last argument chooses the side of the target: 0 puts the preset before it, 1 after it.
    EXPECT_EQ(group->movePresetScene(3, 0, 0), 1);
    EXPECT_EQ(group->getPresetSceneIdByIdx(0), 3);
    // Target 999 does not exist, so preset 3 goes to the end, which is position 126 with 127 slots
    // left.
    EXPECT_EQ(group->movePresetScene(3, 999, 1), 1);
    EXPECT_EQ(group->getPresetSceneIdByIdx(126), 3);
    EXPECT_EQ(group->movePresetScene(1, 0, 1), 0) << "already after 0";
    EXPECT_EQ(group->getPresetSceneIdByIdx(1), 1);
    EXPECT_EQ(group->resetPresetSceneSort(), 1);
    EXPECT_EQ(group->getPresetSceneIdByIdx(3), 3);
    EXPECT_EQ(group->resetPresetSceneSort(), 0) << "sorted already";

    devtest::LogCapture log;
    uint32_t colour = 0x1234;
    // The return value is 1 even though preset 5 was deleted; the log line and the untouched
    // colour show the failure.
    EXPECT_EQ(group->getPresetSceneAttributeColor(5, colour), 1);
    EXPECT_EQ(colour, 0x1234u);
    EXPECT_TRUE(log.contains("getPresetSceneAttributeColor fail!"));
    // 0xFFFF stands for the whole list here, not for one id.
    EXPECT_EQ(group->deletePresetScene(0xFFFF), 1);
    EXPECT_EQ(group->getPresetSceneCount(), 0u);
}

TEST_F(PresetTest, SceneGroupsAndCyclicRecord) {
    uint16_t id = 0;
    group->addOGSceneGroup(1);
    group->addOGSceneGroup(3);
    EXPECT_EQ(group->addOGSceneGroup(0x100), 0) << "low byte 0 is taken";
    // Ids 0, 1 and 3 are in use, so the new group gets the lowest free one.
    ASSERT_EQ(group->newOGSceneGroup(id), 1);
    EXPECT_EQ(id, 2);
    // 0xFFFF removes every scene group except 0.
    group->deleteOGSceneGroup(0xFFFF);
    ASSERT_EQ(group->getOGSceneGroups().size(), 1u);
    EXPECT_EQ(group->getOGSceneGroups()[0].id, 0);

    group->setOGSceneGroupPresetScenes(0, {{1, 5}, {2, 6}, {1, 7}});
    // Each key is a position, paired with the preset id expected there and the new interval.
    // Position 2 holds preset 1, not 2, and position 7 is past the three entries, so neither
    // changes anything.
    group->setOGSceneGroupPresetIntervals(0, {{1, {2, 9}}, {2, {2, 9}}, {7, {1, 9}}});
    tagSOGPresetSceneGroup scene;
    group->getOGSceneGroup(0, scene);
    EXPECT_EQ(+scene.entries[1].interval, 9) << "position and preset id match";
    EXPECT_EQ(+scene.entries[2].interval, 7) << "preset id differs at that position";
    // Preset 1 is listed twice and both entries go, which leaves preset 2.
    group->removePresetSceneFromSceneGroups(1);
    group->getOGSceneGroup(0, scene);
    ASSERT_EQ(scene.entries.size(), 1u);

    uint8_t name[32];
    std::memset(name, 'n', sizeof(name));  // no terminator
    EXPECT_EQ(group->setOGSceneGroupName(0, name), 1);
    group->getOGSceneGroup(0, scene);
    // All 32 bytes may be used, so the stored name need not end in a zero and is compared by
    // length.
    EXPECT_EQ(std::memcmp(scene.name, name, 32), 0);

    uint16_t ids[129] = {};
    // The buffer really holds 129 ids in its 258 bytes, so it is the count that gets refused.
    EXPECT_EQ(group->setPresetSceneCyclicallyList(129, ids, sizeof(ids)), 0);
    ids[0] = 4;
    // The last argument is a size in bytes: 2 for a single 16-bit id.
    EXPECT_EQ(group->setPresetSceneCyclicallyList(1, ids, 2), 1);
    EXPECT_EQ(group->setPresetSceneCyclicallyList(1, ids, 2), 0);
    EXPECT_EQ(group->getPresetSceneCyclically().ids[0], 4);
}
