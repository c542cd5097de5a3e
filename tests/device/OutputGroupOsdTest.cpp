/*
 * Covers the numbered slots in which an output group keeps subtitles, logos and backgrounds, and
 * its split lines. Resetting or filling a list creates the slots, 18 for subtitles and logos and 8
 * for backgrounds; after that, content is bound to a slot or removed from it while the slot itself
 * stays. In a slot's flag, bit 0 means empty and bit 1 means in use by a preset. A setter answers
 * 1 when it changed something, while 0 covers a repeated value, a missing slot or a refused
 * request.
 */
#include <gtest/gtest.h>

#include "device/CBasicData.h"
#include "device/COutputGroup.h"
#include "tests/device/DeviceFixture.h"

using namespace devtest;

class OutputGroupOsdTest : public ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        // The group is built together with the fixture object, before SetUp runs, and its slots
        // are created here. Each test gets a new fixture and so a fresh group.
        g.resetOsdList();
        g.resetBackgroundList();
    }
    COutputGroup g{0, 1, 0};
};

// Ids 0 to 5 are subtitles and 6 to 17 logos. Passing true leaves out the slots hidden from lists,
// logos 16 and 17 and backgrounds 6 and 7.
TEST_F(OutputGroupOsdTest, SlotListsAfterReset) {
    const auto all = g.getOsdList(false);
    ASSERT_EQ(all.size(), 18u);
    for (size_t i = 0; i < 18; ++i) {
        EXPECT_EQ(+all[i].id, i);
        EXPECT_TRUE(all[i].isEmpty());
        EXPECT_EQ(+all[i].type, i < 6 ? 0 : 1);
    }
    EXPECT_EQ(g.getOsdIdsByType(1, true), (std::vector<uint8_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(g.getOsdIdsByType(1, false).size(), 12u);
    uint8_t id = 99;
    COGOsdInfo subtitle;
    // Free means an id that has no slot yet, not a slot without content. All six subtitle slots
    // exist, though empty, so the call fails and leaves the id at 99.
    EXPECT_EQ(g.getFreeOsdId(id, subtitle), 0) << "subtitle range full";
    EXPECT_EQ(id, 99);
    COGOsdInfo strange;
    strange.type = 2;
    EXPECT_EQ(g.getFreeOsdId(id, strange), 0);

    EXPECT_EQ(g.getBackgroundIds(true), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(g.getBackgroundIds(false).size(), 8u);
    EXPECT_EQ(g.getImageMasterSwitch(), 1);
    // Backgrounds report a full list as -1, since 0 is a valid id.
    EXPECT_EQ(g.getFreeBackgroundId(), -1);
}

TEST_F(OutputGroupOsdTest, FillingAddsOnlyTheMissingSlotsInIdOrder) {
    // What a partial list may hold: a subtitle and a solid background in
    // use, the image switch off.
    COutputGroup partial(2, 1, 0);
    COGOsdInfo subtitle;
    // Clearing bit 0 marks the slot as holding content; an empty slot would not show whether
    // filling preserves it.
    subtitle.flag = 0;
    subtitle.textParam.content = "hello";
    partial.addOsd(subtitle, 3);
    SOGImageInfo solid;
    solid.id = 5;
    solid.flag = 0;
    solid.type = 1;
    solid.shown = 1;
    partial.addBackground(solid);
    partial.setCurrentBackgroundId(5);
    ASSERT_EQ(partial.getImageMasterSwitch(), 0);

    // Subtitle 3 was the one slot present, so 17 are added around it. The result must come out in
    // id order with the old content intact, and a second fill finds nothing to do.
    EXPECT_EQ(partial.fillOsdList(), 1);
    EXPECT_EQ(partial.fillBackgroundList(), 1);
    const auto osd = partial.getOsdList(false);
    ASSERT_EQ(osd.size(), 18u);
    for (size_t i = 0; i < osd.size(); ++i) EXPECT_EQ(+osd[i].id, i);
    EXPECT_EQ(osd[3].textParam.content, "hello");
    EXPECT_FALSE(osd[3].isEmpty());
    EXPECT_TRUE(osd[4].isEmpty());
    EXPECT_TRUE(osd[17].listHidden);
    EXPECT_EQ(partial.getBackgroundIds(false), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(partial.isBackgroundShown(5), 1);
    EXPECT_EQ(partial.getCurrentBackgroundId(), 5);
    EXPECT_EQ(partial.getImageMasterSwitch(), 0) << "kept: the group had slots";
    EXPECT_EQ(partial.getBackgroundIds(true).size(), 6u);
    EXPECT_EQ(partial.fillOsdList(), 0);
    EXPECT_EQ(partial.fillBackgroundList(), 0);

    COutputGroup none(3, 1, 0);
    EXPECT_EQ(none.fillBackgroundList(), 1);
    EXPECT_EQ(none.getImageMasterSwitch(), 1) << "a group that had no slot starts as a new one";
}

TEST_F(OutputGroupOsdTest, FreeIdAfterADeletion) {
    COutputGroup fresh(1, 1, 0);
    COGOsdInfo logo;
    logo.type = 1;
    uint8_t id = 0;
    EXPECT_EQ(fresh.getFreeOsdId(id, logo), 1);
    // The search starts at the first logo id, even though the subtitle ids 0 to 5 are unused as
    // well.
    EXPECT_EQ(id, 6);
    EXPECT_EQ(fresh.addOsd(logo, 6), 1);
    // An id that already has a slot is refused rather than overwritten.
    EXPECT_EQ(fresh.addOsd(logo, 6), 0);
    EXPECT_EQ(fresh.getFreeOsdId(id, logo), 1);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(fresh.getFreeBackgroundId(), 0);
}

TEST_F(OutputGroupOsdTest, ImageBindingAndUse) {
    EXPECT_EQ(g.setOsdImageId(7, 100), 1);
    EXPECT_EQ(g.setOsdImageId(7, 100), 0);
    EXPECT_EQ(g.setOsdImageId(7, 101), 1);
    // Slot 40 does not exist, and the setter does not create it.
    EXPECT_EQ(g.setOsdImageId(40, 1), 0);
    EXPECT_TRUE(g.isOsdUsable(7));
    EXPECT_EQ(g.setOsdInUse(7, 1), 1);
    EXPECT_EQ(g.setOsdInUse(8, 1), 0) << "an empty slot is never in use";
    COGOsdInfo o;
    g.getOsd(7, o);
    // Binding the image cleared the empty bit and the preset set bit 1, which gives 2.
    EXPECT_EQ(+o.flag, 2);

    // This list names the images that are gone. Slot 7 cites 101, and no slot cites 5.
    EXPECT_EQ(g.removeLogosOfDeletedImages({5, 101}), (std::vector<uint8_t>{7}));
    g.getOsd(7, o);
    EXPECT_TRUE(o.isEmpty());
    EXPECT_EQ(o.flag & 2, 0);
    EXPECT_EQ(+o.citedImageId, 0u);

    g.setOsdImageId(9, 300);
    g.setOsdImageId(10, 301);
    // Here the list names the images that still exist, the reverse of the call above. Slot 9 cites
    // 300 and stays, slot 10 cites 301 and goes, and slot 7 is already empty and so not reported.
    EXPECT_EQ(g.removeLogosMissingFromImageLib({300}), (std::vector<uint8_t>{10}));
}

TEST_F(OutputGroupOsdTest, OsdFieldSetters) {
    EXPECT_EQ(g.setOsdEnable(1, 1), 1);
    EXPECT_EQ(g.setOsdEnable(1, 1), 0);
    EXPECT_TRUE(g.isOsdEnabled(1));
    EXPECT_EQ(g.getEnabledOsdIds(0), (std::set<uint8_t>{1}));
    EXPECT_TRUE(g.getEnabledLiveOsdIds(0).empty()) << "slot 1 is still empty";
    EXPECT_EQ(g.setOsdName(1, "news"), 1);
    EXPECT_EQ(g.setOsdDisplaySize(1, 1920, 100), 1);
    EXPECT_EQ(g.setOsdDisplaySize(1, 1920, 100), 0);
    EXPECT_EQ(g.setOsdScroll(1, 1, 2, 30), 1);
    EXPECT_EQ(g.setOsdPosLock(1, 1), 1);
    EXPECT_EQ(g.setOsdPictureSize(1, 10, 20), 1);
    EXPECT_EQ(g.setOsdThumbnailPath(1, "/t.png"), 1);
    // The second argument is the slot type the caller expects; a mismatch with the slot's own type
    // changes nothing.
    EXPECT_EQ(g.setOsdOpacity(1, 1, 50), 0) << "slot 1 is a subtitle";
    EXPECT_EQ(g.setOsdOpacity(1, 0, 50), 1);
    EXPECT_EQ(g.setOsdEnable(40, 1), 0);
    // Resetting clears the settings but keeps id and type, so the slot stays in its place in the
    // subtitle range.
    EXPECT_EQ(g.resetOsd(1), 1);
    COGOsdInfo o;
    g.getOsd(1, o);
    EXPECT_EQ(+o.enable, 0u);
    EXPECT_EQ(+o.id, 1);
    EXPECT_EQ(+o.type, 0);
    EXPECT_EQ(g.resetOsd(40), 0);
}

TEST_F(OutputGroupOsdTest, FontPixelSize) {
    COGOsdInfo o;
    o.displayHeight = 100;
    o.displayWidth = 1000;
    o.textParam.fontSize = 50;
    EXPECT_EQ(o.getFontPixelSize(), 38) << "100 x 50 / 100 x 0.75 = 37.5, rounded";
    // With this flag set the width replaces the height as the base: 1000 x 50 / 100 x 0.75 = 375.
    o.textParam.textPictureEffectFlag = 1;
    EXPECT_EQ(o.getFontPixelSize(), 375);
}

// Slots 8 and 12 cite the same image, so the search has two candidates. The lower slot is taken
// unless the searched record's own id is one of them.
TEST_F(OutputGroupOsdTest, MatchingSlots) {
    COGOsdInfo logo;
    logo.type = 1;
    logo.flag = 0;
    logo.fromImageLib = 1;
    logo.citedImageId = 55;
    uint8_t id = 0;
    EXPECT_EQ(g.findMatchingOsd(logo, id, true), 0);
    g.setOsdImageId(8, 55);
    g.setOsdImageId(12, 55);
    EXPECT_EQ(g.findMatchingOsd(logo, id, true), 1);
    EXPECT_EQ(id, 8) << "first match";
    logo.id = 12;
    EXPECT_EQ(g.findMatchingOsd(logo, id, true), 1);
    EXPECT_EQ(id, 12) << "the slot's own id wins";
    logo.flag = 1;
    EXPECT_EQ(g.findMatchingOsd(logo, id, true), 0) << "an empty slot matches nothing";

    SOGImageInfo solid;
    solid.flag = 0;
    solid.type = 1;
    solid.solidR = 9;
    SOGImageInfo slot;
    // The slot is read first, so the update changes just the fields set below and keeps the
    // others.
    g.getBackground(3, slot);
    slot.flag = 0;
    slot.type = 1;
    slot.solidR = 9;
    EXPECT_EQ(g.updateBackground(3, slot), 1);
    EXPECT_EQ(g.updateBackground(3, slot), 0);
    EXPECT_EQ(g.findMatchingBackground(solid, id, true), 1);
    EXPECT_EQ(id, 3);
}

TEST_F(OutputGroupOsdTest, BackgroundsShownAndCurrent) {
    EXPECT_EQ(g.setBackgroundImageId(2, 70), 1);
    EXPECT_EQ(g.setBackgroundImageId(2, 70), 0);
    // An image alone is not enough: a background also has to be shown before it counts as usable.
    EXPECT_FALSE(g.isBackgroundUsable(2));
    EXPECT_EQ(g.setBackgroundShow(2, 1), 1);
    EXPECT_TRUE(g.isBackgroundUsable(2));
    uint8_t id = 0;
    EXPECT_EQ(g.getShownBackgroundId(id), 1);
    EXPECT_EQ(id, 2);
    // Taking reports the shown background and hides it in the same step, so a second call finds
    // none.
    EXPECT_EQ(g.takeShownBackground(id), 1);
    EXPECT_EQ(g.isBackgroundShown(2), 0);
    EXPECT_EQ(g.takeShownBackground(id), 0);

    SOGImageInfo out;
    out.name = "untouched";
    g.setCurrentBackgroundId(2);
    EXPECT_EQ(g.getCurrentBackground(out), 1);
    EXPECT_EQ(+out.citedImageId, 70u);
    out.name = "untouched";
    // The setter accepts an id without a slot; the lookup then fails and leaves the output record
    // untouched.
    g.setCurrentBackgroundId(42);
    EXPECT_EQ(g.getCurrentBackground(out), 0) << "no slot has the current id";
    EXPECT_EQ(out.name, "untouched");
    COutputGroup none(1, 1, 0);
    EXPECT_EQ(none.getCurrentBackground(out), 0);

    // A deleted picture takes its slot off the screen and out of every preset.
    EXPECT_EQ(g.setBackgroundShow(2, 1), 1);
    EXPECT_EQ(g.setBackgroundInUse(2, 1), 1);
    EXPECT_EQ(g.setBackgroundInUse(2, 1), 0);
    EXPECT_EQ(g.setBackgroundImageId(4, 80), 1);
    EXPECT_EQ(g.removeBackgroundsOfDeletedImages({70}), (std::vector<uint8_t>{2}));
    SOGImageInfo emptied;
    ASSERT_EQ(g.getBackground(2, emptied), 1);
    EXPECT_EQ(+emptied.shown, 0);
    // The flag was 2 while the slot was in use. Removal clears bit 1 and sets bit 0, which gives
    // 1.
    EXPECT_EQ(+emptied.flag, 1) << "empty, no longer in use";
    EXPECT_EQ(+emptied.citedImageId, 0u);
    EXPECT_EQ(g.setBackgroundInUse(2, 1), 0) << "an empty slot is never in use";
    EXPECT_EQ(g.removeBackgroundsMissingFromImageLib({70}), (std::vector<uint8_t>{4}));
    // With an empty library every cited image is missing, but no slot holds content any more, so
    // nothing is reported.
    EXPECT_EQ(g.removeBackgroundsMissingFromImageLib({}), (std::vector<uint8_t>{})) << "only live slots";
    uint8_t rgb[3] = {1, 1, 1};
    EXPECT_EQ(g.getBackgroundSolidColor(2, rgb), 1);
    EXPECT_EQ(g.resetBackground(9), 0);
}

// The map lives in the image library parameters and not in the group, so it must be set before the
// remap calls. Pairs are applied in order to the current value: 1 becomes 10, then 20. Swapping
// the first two pairs would end at 10.
TEST_F(OutputGroupOsdTest, ImageIdRemapFollowsTheImportState) {
    g.setOsdImageId(6, 1);
    g.setBackgroundImageId(0, 2);
    CImageLibInfo& lib = helper->getProcessorParam().getImageLibInfo();
    lib.resetImageLibImportIdMap();  // state 255: no remap
    EXPECT_EQ(g.remapOsdImageIds(), 0);
    SImageLibImportIdMap map;
    map.backupType = 2;
    map.pairs = {{1, 10}, {10, 20}, {2, 30}};
    lib.setImageLibImportIdMap(map);
    EXPECT_EQ(g.remapOsdImageIds(), 1);
    EXPECT_EQ(g.remapBackgroundImageIds(), 1);
    COGOsdInfo o;
    g.getOsd(6, o);
    EXPECT_EQ(+o.citedImageId, 20u) << "later pairs see the replaced id";
    SOGImageInfo b;
    g.getBackground(0, b);
    EXPECT_EQ(+b.citedImageId, 30u);
}

// Direction 0 writes the horizontal lines and 1 the vertical ones; the first argument is the line
// count. The port split line is stored separately from the group's own.
TEST_F(OutputGroupOsdTest, SplitLines) {
    const uint8_t pos[70] = {1, 2, 3};
    EXPECT_EQ(g.setSplitLinePos(2, 2, pos, 3), 0) << "unknown direction";
    EXPECT_EQ(g.setSplitLinePos(2, 0, nullptr, 3), 0);
    EXPECT_EQ(g.setSplitLinePos(2, 0, pos, 3), 1);
    EXPECT_EQ(g.setSplitLinePos(2, 0, pos, 3), 0);
    EXPECT_EQ(g.setSplitLinePos(2, 1, pos, 70), 1) << "cut to the 64 position bytes";
    const tagSOGSplitLine line = g.getSplitLine();
    EXPECT_EQ(+line.hLineCnt, 2);
    EXPECT_EQ(+line.vPosition[2], 3);
    EXPECT_EQ(g.enableSplitLine(1), 1);
    EXPECT_EQ(g.setOutputPortSplitLinePos(1, 0, pos, 1), 1);
    EXPECT_EQ(+g.getOutputPortSplitLine().hLineCnt, 1);

    EXPECT_EQ(g.saveSplitLineAsCustomLayerSplitLine(), 1);
    // Saving the same content again is not treated as a duplicate; it adds a second entry with its
    // own id.
    EXPECT_EQ(g.saveSplitLineAsCustomLayerSplitLine(), 1);
    ASSERT_EQ(g.getCustomLayerSplitLines().size(), 2u);
    const uint8_t first = g.getCustomLayerSplitLines()[0].id, second = g.getCustomLayerSplitLines()[1].id;
    EXPECT_NE(first, 0);
    // For example, 7 is followed by 8, and 255 % 255 + 1 gives 1, which skips 0.
    EXPECT_EQ(second, first % 255 + 1) << "the next id, after 255 comes 1";
    g.clearSplitLine();
    EXPECT_EQ(g.loadCustomLayerSplitLine(second), 1);
    // The line was enabled when it was saved, and loading brings that state back after the clear.
    EXPECT_EQ(+g.getSplitLine().show, 1);
    EXPECT_EQ(g.addCustomLayerSplitLine(second), 0);
    EXPECT_EQ(g.addCustomLayerSplitLine(9), 1);
    EXPECT_EQ(g.setCustomLayerSplitLinePos(9, 1, 1, pos, 2), 1);
    EXPECT_EQ(g.enableCustomLayerSplitLine(9, 1), 1);
    EXPECT_EQ(g.deleteCustomLayerSplitLine(9), 1);
    EXPECT_EQ(g.deleteCustomLayerSplitLine(9), 0);
}

TEST_F(OutputGroupOsdTest, CustomSplitLineIdsWrapAndReuse) {
    // The id counter is process-wide, so the ids depend on earlier saves;
    // what holds is that 255 saves use every id 1-255 once.
    for (int i = 0; i < 255; ++i) ASSERT_EQ(g.saveSplitLineAsCustomLayerSplitLine(), 1);
    auto lines = g.getCustomLayerSplitLines();
    ASSERT_EQ(lines.size(), 255u);
    // A set drops repeats, so 255 entries in it mean that no id was given twice.
    std::set<uint8_t> ids;
    for (const auto& l : lines) ids.insert(l.id);
    EXPECT_EQ(ids.size(), 255u);
    EXPECT_EQ(ids.count(0), 0u) << "0 is never given";
    // All ids held: the oldest makes room and its id is used again.
    const uint8_t oldest = lines.front().id;
    g.saveSplitLineAsCustomLayerSplitLine();
    // The local list is a copy taken before the save and has to be fetched again. New entries go
    // to the back, so the front is the oldest.
    lines = g.getCustomLayerSplitLines();
    EXPECT_EQ(lines.size(), 255u);
    EXPECT_EQ(lines.back().id, oldest);
    // With one id freed the next save takes it, wrapping past 255 if needed.
    const uint8_t freed = lines[100].id;
    g.deleteCustomLayerSplitLine(freed);
    g.saveSplitLineAsCustomLayerSplitLine();
    EXPECT_EQ(g.getCustomLayerSplitLines().back().id, freed);
}
