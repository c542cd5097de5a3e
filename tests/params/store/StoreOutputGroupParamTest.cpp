/*
 * Each test puts state on output group 1 or writes a JSON document by hand, runs it through a
 * store parameter's saveParam or loadParam, and then checks the live group or a second save. The
 * parameter objects are built afresh per call, so state passes only through the chassis and the
 * document. The first fixture covers the group's own sections, the second its table of 128 preset
 * scene slots. Comparing whole dumps before and after a load is the broadest check used: it also
 * covers fields that no single expectation names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/CStorePresetSceneParam.h"
#include "tests/params/store/StoreFixture.h"

using namespace storetest;

// Holds group 1 and the two directions of its document. `group` is the pointer taken at SetUp,
// good as long as a test doesn't delete the group; live() looks it up by id again and is the one
// to use after deleteAllOutputGroups().
class StoreOutputGroupParam : public StoreTest {
protected:
    void SetUp() override {
        // Must come first: it starts the chassis the group is added to.
        StoreTest::SetUp();
        group = helper->addOutputGroup(1, 1, 0);
    }
    // Starts from a null document, so whatever comes back was written by saveParam.
    Json save() {
        Json document;
        CStoreOutputGroupParam(1, "").saveParam(document);
        return document;
    }
    // Loads {"outputGroupInfo": sections} into group 1.
    bool load(Json sections) {
        // `sections` is the function's own copy, so moving it leaves the caller's JSON whole.
        Json document = {{"outputGroupInfo", std::move(sections)}};
        return CStoreOutputGroupParam(1, "").loadParam(document);
    }
    COutputGroup* live() { return helper->getOutputGroup(1); }

    COutputGroup* group = nullptr;
};

TEST_F(StoreOutputGroupParam, NewGroupWritesEverySection) {
    Json document = save();
    Json& info = document["outputGroupInfo"];
    // Sections written as null count too, such as the three checked below.
    EXPECT_EQ(info.size(), 30u);
    EXPECT_EQ(info["OGPortBinding"]["OGPortBinding_bound"], 0) << "no board: no port to drive";
    for (const char* key : {"quickfile", "portInfo", "OGCustomLayerSplitLine"}) {
        EXPECT_TRUE(info.contains(key) && info[key].is_null()) << key;
    }
    // A new group's empty OSD slots: 6 subtitles, 12 logos.
    EXPECT_EQ(info["og_osd"].size(), 6u);
    EXPECT_EQ(info["og_logo_info"].size(), 12u);
    EXPECT_TRUE(info["OGBrightColor"]["OGBC_hue_meeting"].is_number_integer());
    // The hue is signed: the same 16 bits written as unsigned would read 62464 (65536 - 3072),
    // which still passes the integer check above but not this one.
    EXPECT_EQ(info["OGBrightColor"]["OGBC_hue_meeting"].get<int64_t>(), -3072);
    EXPECT_EQ(info["OGBrightColor"].size(), 72u) << "61 colour and mode keys, 9 picture values, 2 auto brightness";
    EXPECT_EQ(info["OGPrciseColor"].size(), 38u);
    EXPECT_EQ(info["OGPresetSceneCyclically"]["OGPresetSceneCyclically_idx"].get<std::string>().size(), 768u);
    EXPECT_EQ(info["OGPresetSceneCyclically"]["OGPresetSceneCyclically_interval"], 10);
    EXPECT_EQ(info["og_frame_muti"]["og_frame_muti_rgb"].size(), 10u);
    // An empty backup list is written as an empty array, unlike the null sections above.
    EXPECT_EQ(info["ogInputSignalBackup"]["ogInputSignalBackup_signalArray"], Json::array());
    EXPECT_FALSE(info["OG3DInfo"].contains("OG3DInfo_rightEyeInput"));

    Json none;
    // There is no group 9. The save then adds nothing, and the document stays null instead of
    // becoming an empty object.
    CStoreOutputGroupParam(9, "").saveParam(none);
    EXPECT_TRUE(none.is_null());
}

// The output ports go back to the group that drove them, whatever order
// the groups load in; documents without the binding (older saves) give them
// to every LED group in turn, the last one keeping them.
TEST_F(StoreOutputGroupParam, ThePortsGoBackToTheGroupThatDroveThem) {
    // The board and its two netports have to exist before bindOutputPorts(), or there is nothing
    // to bind; the test above shows the flag staying 0 without a board.
    auto* board = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(3, 3, 0x84, 0, 5, 1, 0, 0));
    board->setDisabled(0);
    for (int i = 0; i < 2; ++i) board->addNetport(0x82, uint8_t(i), 0, uint16_t(i));
    COutputGroup* other = helper->addOutputGroup(2, 1, 0);
    group->bindOutputPorts();
    EXPECT_TRUE(group->holdsOutputPorts());
    EXPECT_FALSE(other->holdsOutputPorts());
    // Both documents are taken while group 1 holds the ports, so their binding flags are 1 and 0.
    Json one = save();
    Json two;
    CStoreOutputGroupParam(2, "").saveParam(two);
    EXPECT_EQ(one["outputGroupInfo"]["OGPortBinding"]["OGPortBinding_bound"], 1);
    EXPECT_EQ(two["outputGroupInfo"]["OGPortBinding"]["OGPortBinding_bound"], 0);

    // Captures `one` and `two` by reference, so the second call loads them as edited in between. A
    // failing ASSERT leaves only the lambda, not the test.
    auto loadBoth = [&] {
        ASSERT_TRUE(CStoreOutputGroupParam(1, "").loadParam(one));
        ASSERT_TRUE(CStoreOutputGroupParam(2, "").loadParam(two));
    };
    // Group 2 loads last, so a load that took the ports regardless of the flag would end with
    // `other` as their owner.
    loadBoth();
    EXPECT_EQ(board->getOutputGroup(), group) << "group 2 loaded last leaves them";

    // Without the flag each load takes the ports: first group 1, then group 2, which keeps them.
    one["outputGroupInfo"].erase("OGPortBinding");
    two["outputGroupInfo"].erase("OGPortBinding");
    loadBoth();
    EXPECT_EQ(board->getOutputGroup(), other) << "older documents: the last LED group";
}

// Gives the group values unlike a new one's, saves it as text, deletes it and loads the text back.
// Brightness, hue and the signal backup have no expectation of their own; only the final
// comparison of dumps covers them.
TEST_F(StoreOutputGroupParam, RoundTripKeepsTheGroupAndItsAreaIds) {
    tagSOGOutputPortArea area{};
    area.id = 7001;
    area.boardSlot = 24;
    // As a signed byte 0x84 is -124; like the negative x below, it has to keep its sign through
    // the JSON.
    area.boardType = int8_t(0x84);
    area.x = -16;
    area.width = 640;
    group->addOutputPortArea(area, true);
    // The ids run 7001, then 9, so a load that sorted or renumbered the areas would fail the
    // checks on areas[0] and areas[1].
    area.id = 9;
    group->addOutputPortArea(area, true);
    group->setBright(4321);
    // The setter takes the raw 16 bits, here 65529 for -7.
    group->setHue(uint16_t(-7));
    group->setFrameIntervalExact(0, 59.94);
    group->enableCustomLayerSplitLine(0, 0);
    group->addCustomLayerSplitLine(4);
    group->setInputSignalBackup(2, {{3, 16, 0, 16, 1}});
    group->addOGSceneGroup(5);
    group->setOGSceneGroupPresetScenes(5, {{7, 30}});
    ASSERT_EQ(group->deleteOGSceneGroup(0), 1) << "scene group 0, deleted, stays deleted";
    // The 9 sits behind a zero, so a load that took 0 as the end of the list would lose it; the
    // check on hPosition[2] looks for it.
    const uint8_t positions[64] = {5, 0, 9};
    group->enableOutputPortSplitLine(1);
    group->setOutputPortSplitLinePos(2, 0, positions, sizeof positions);
    const std::string text = save().dump();

    // With no group left, the load has to create group 1 itself, and nothing can survive from the
    // old object. `group` must not be used from here on.
    helper->deleteAllOutputGroups();
    Json document = Json::parse(text);
    ASSERT_TRUE(CStoreOutputGroupParam(1, "").loadParam(document));
    ASSERT_NE(live(), nullptr);
    const auto areas = live()->getOutputPortAreas();
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(+areas[0].id, 7001u);
    EXPECT_EQ(+areas[1].id, 9u);
    EXPECT_EQ(+areas[0].x, -16);
    EXPECT_FLOAT_EQ(live()->getVsyncInfo().frameRate, 59.94f);
    EXPECT_GE(live()->getOGLayers().size(), 9u);
    ASSERT_EQ(live()->getOGSceneGroups().size(), 1u);
    EXPECT_EQ(live()->getOGSceneGroups()[0].id, 5);
    EXPECT_EQ(live()->getOutputPortSplitLine().show, 1) << "the output-port split line is read back";
    EXPECT_EQ(live()->getOutputPortSplitLine().hPosition[2], 9);
    // The expected text is the original document with its layer section swapped for the one a new
    // save writes. The layers are therefore not compared here; the count above checks them only
    // loosely.
    EXPECT_EQ(save().dump(), [&] {
        Json again = Json::parse(text);
        // The default layers a load adds are the only difference.
        again["outputGroupInfo"]["OGLayerInfo"] = save()["outputGroupInfo"]["OGLayerInfo"];
        return again.dump();
    }());
}

TEST_F(StoreOutputGroupParam, FrameSectionsFollowTheirReadingRules) {
    ASSERT_TRUE(load({{"OGCanvasType", {{"OGCanvasType_canvasType", 2}}}}));
    EXPECT_EQ(live()->getScreenType(), 0) << "an absent screen type gives LCD";
    EXPECT_EQ(live()->getCanvasType(), 2);
    EXPECT_GE(live()->getOGLayers().size(), 9u);
    EXPECT_EQ(live()->getOGLayers()[0].layerId, COutputGroup::kFirstLayerId);

    // Of these four elements only one line comes out: the second 3 adds no line, and the 5 behind
    // the element without an id is not loaded. Which of the two line counts wins is not checked.
    Json custom = Json::array({{{"OGCustomLayerSplitLine_id", 3}, {"OGCustomLayerSplitLine_hLineCnt", 1}},
                               {{"OGCustomLayerSplitLine_id", 3}, {"OGCustomLayerSplitLine_hLineCnt", 2}},
                               Json::object(),
                               {{"OGCustomLayerSplitLine_id", 5}}});
    ASSERT_TRUE(load({{"OGCustomLayerSplitLine", custom}}));
    const auto lines = live()->getCustomLayerSplitLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].id, 3);

    // Id 10 comes twice. The later one overwrites width 1 with 3 at place 0, id 11 stays at place
    // 1, and the defaults go on from id 12 at place 2.
    Json layers = Json::array({{{"OGLayerInfo_layerId", 10}, {"OGLayerInfo_width", 1}},
                               {{"OGLayerInfo_layerId", 11}},
                               {{"OGLayerInfo_layerId", 10}, {"OGLayerInfo_width", 3}}});
    ASSERT_TRUE(load({{"OGLayerInfo", layers}}));
    const auto loaded = live()->getOGLayers();
    EXPECT_EQ(+loaded[0].layerId, 10u);
    EXPECT_EQ(+loaded[0].width, 3) << "a repeated id replaces its layer in place";
    EXPECT_EQ(+loaded[1].layerId, 11u);
    EXPECT_EQ(+loaded[1].resourceId, COutputGroup::kNoResource);
    EXPECT_EQ(+loaded[2].layerId, 12u) << "default layers fill up to nine";

    // Only the width is given, so the height reads 0; the empty name section likewise clears the
    // name.
    ASSERT_TRUE(load({{"portJoint", {{"portJoint_canvasWidth", 800}}}, {"OGName", Json::object()}}));
    EXPECT_EQ(+live()->getCanvasInfo().width, 800u);
    EXPECT_EQ(+live()->getCanvasInfo().height, 0u) << "a present section never keeps the constructor's values";
    EXPECT_EQ(live()->getOGName()[0], 0);
}

TEST_F(StoreOutputGroupParam, AGroupLoadedWithoutSlotsGetsEmptyOnes) {
    // What packages saved by groups without slots hold.
    ASSERT_TRUE(load({{"og_osd", nullptr},
                      {"og_logo_info", nullptr},
                      {"og_imageInfo", {{"image_master_switch", 0}, {"imageInfo", Json::array()}}}}));
    const auto osd = live()->getOsdList(false);
    // 6 subtitle and 12 logo slots share one list with running ids: 0-5 have type 0, 6-17 type 1.
    ASSERT_EQ(osd.size(), 18u);
    for (size_t i = 0; i < osd.size(); ++i) {
        EXPECT_EQ(+osd[i].id, i);
        EXPECT_TRUE(osd[i].isEmpty());
        EXPECT_EQ(+osd[i].type, i < 6 ? 0 : 1);
    }
    EXPECT_EQ(live()->getBackgroundIds(true), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(live()->getBackgroundIds(false).size(), 8u);
    // The document above holds 0, yet the switch reads 1: with an empty image list the saved 0 is
    // not kept.
    EXPECT_EQ(live()->getImageMasterSwitch(), 1);
}

TEST_F(StoreOutputGroupParam, ColourSectionsUseTheModeDefaults) {
    // A section that is present but empty differs from an absent one. Here the contrast falls back
    // to its mode's default of 11000, while brightness and colour temperature read 0; the load
    // without sections further down gives 10000 and 6500.
    ASSERT_TRUE(load({{"OGBrightColor", Json::object()}}));
    Json info = save()["outputGroupInfo"];
    EXPECT_EQ(info["OGBrightColor"]["OGBC_contrast_video"], 11000);
    EXPECT_EQ(info["OGBrightColor"]["OGBC_bright"], 0);
    EXPECT_EQ(info["OGBrightColor"]["OGBC_colorTemp"], 0);

    ASSERT_TRUE(load(Json::object()));
    info = save()["outputGroupInfo"];
    EXPECT_EQ(info["OGBrightColor"]["OGBC_bright"], 10000);
    EXPECT_EQ(info["OGBrightColor"]["OGBC_colorTemp"], 6500);
    // Compared with a newly built group instead of a number, so the check follows the constructor
    // if its default changes.
    EXPECT_EQ(info["OGPrciseColor"]["OGPC_enable"], COutputGroup(1, 1, 0).getPreciseColor().enable)
        << "absent: as a new group";

    ASSERT_TRUE(load({{"OGBrightColor", {{"OGBC_imageQualityMode", 7}}}, {"OGPrciseColor", Json::object()}}));
    info = save()["outputGroupInfo"];
    EXPECT_EQ(info["OGBrightColor"]["OGBC_imageQualityMode"], 0) << "a mode above 4 is refused";
    EXPECT_EQ(info["OGPrciseColor"]["OGPC_enable"], 0) << "present but empty: every field 0";
}

TEST_F(StoreOutputGroupParam, PictureValuesAndAutoBrightnessSurviveAndDefaultWhenAbsent) {
    group->setBlackLevel(4000);
    group->setColorSwitch(1);
    group->setGamma(220);
    group->setGreenHighLight(9000);
    group->setBlueShadow(300);
    group->setAutoBright(1, 80);
    Json document = save();
    EXPECT_EQ(document["outputGroupInfo"]["OGBrightColor"]["OGBC_gamma"], 220);
    ASSERT_TRUE(CStoreOutputGroupParam(1, "").loadParam(document));
    const tagSOGPictureAdjust pa = live()->getPictureAdjust();
    EXPECT_EQ(+pa.blackLevel, 4000);
    EXPECT_EQ(+pa.colorSwitch, 1u);
    EXPECT_EQ(+pa.gamma, 220u);
    EXPECT_EQ(+pa.greenHighLight, 9000u);
    EXPECT_EQ(+pa.blueShadow, 300u);
    // The switch is in the low byte and the brightness in the next one: 1 + 80 * 256 = 20481.
    EXPECT_EQ(live()->getAutoBright(), 1 | 80 << 8);

    // A file written before these keys existed: the values of a new group.
    for (const char* key : {"OGBC_blackLevel", "OGBC_colorSwitch", "OGBC_gamma", "OGBC_redHighLight",
                            "OGBC_greenHighLight", "OGBC_blueHighLight", "OGBC_redShadow", "OGBC_greenShadow",
                            "OGBC_blueShadow", "OGBC_autoBrightEnable", "OGBC_autoBright"})
        document["outputGroupInfo"]["OGBrightColor"].erase(key);
    // The live group still holds 4000, 220 and the rest at this point, so the checks below pass
    // only if the load writes the defaults over them.
    ASSERT_TRUE(CStoreOutputGroupParam(1, "").loadParam(document));
    const COutputGroup fresh(1, 1, 0);
    const tagSOGPictureAdjust now = live()->getPictureAdjust(), was = fresh.getPictureAdjust();
    EXPECT_EQ(+now.blackLevel, +was.blackLevel);
    EXPECT_EQ(+now.gamma, +was.gamma);
    EXPECT_EQ(+now.greenHighLight, +was.greenHighLight);
    EXPECT_EQ(+now.blueShadow, +was.blueShadow);
    EXPECT_EQ(live()->getAutoBright(), fresh.getAutoBright());
}

TEST_F(StoreOutputGroupParam, TimingSectionsKeepTheirQuirks) {
    // The patterns are the full scale of 8, 10 and 12 bits: 0 gives 255, 1 gives 1023, and both 2
    // and 200 give 4095.
    const struct {
        int num;
        uint16_t pattern;
    } widths[] = {{1, 1023}, {0, 255}, {200, 4095}, {2, 4095}};
    for (const auto& w : widths) {
        ASSERT_TRUE(load({{"og_bit_width", {{"og_bit_width_num", w.num}}}}));
        EXPECT_EQ(+live()->getScreenCtrl().testR, w.pattern) << w.num;
        EXPECT_EQ(+live()->getScreenCtrl().testB, w.pattern) << w.num;
    }

    ASSERT_TRUE(load({{"OGPresetSceneCyclically", {{"OGPresetSceneCyclically_cnt", 129}, {"OGPresetSceneCyclically_mode", 1}}}}));
    EXPECT_EQ(+live()->getPresetSceneCyclically().count, 0) << "a count above 128 is refused";
    // The refusal hits the count alone: the mode from the same section still loads, and the
    // missing interval becomes 10.
    EXPECT_EQ(live()->getPresetSceneCyclically().mode, 1);
    EXPECT_EQ(+live()->getPresetSceneCyclically().interval, 10u);

    // A missing colour keeps the value of the element before, and the last element fills the
    // remaining places. Element 1 has only r = 9, so it becomes 9, 2, 3, and places 2 to 9 repeat
    // it.
    Json rgb = Json::array({{{"og_frame_muti_r", 1}, {"og_frame_muti_g", 2}, {"og_frame_muti_b", 3}},
                            {{"og_frame_muti_r", 9}}});
    ASSERT_TRUE(load({{"og_frame_muti", {{"og_frame_muti_rgb", rgb}}}}));
    const tagSOGFreqMultInfo freq = live()->getFreqMultInfo();
    EXPECT_EQ(+freq.rgb[0].r, 1);
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(+freq.rgb[i].r, 9) << i;
        EXPECT_EQ(+freq.rgb[i].g, 2) << i;
        EXPECT_EQ(+freq.rgb[i].b, 3) << i;
    }

    // The same key names the list and, inside each entry, the preset scene, here 7. The empty
    // object in the middle ends the reading, so group 2 is not loaded.
    Json groups = Json::array({{{"og_scene_group_id", 1}, {"og_scene_group_id_list", {{{"og_scene_group_id_list", 7}}}}},
                               Json::object(),
                               {{"og_scene_group_id", 2}}});
    ASSERT_TRUE(load({{"og_scene_group", groups}}));
    const auto scenes = live()->getOGSceneGroupList();
    ASSERT_EQ(scenes.size(), 1u) << "the listed ones, up to the element without id: no scene group 0";
    EXPECT_EQ(+scenes[0].id, 1);
    ASSERT_EQ(scenes[0].entries.size(), 1u);
    EXPECT_EQ(+scenes[0].entries[0].interval, 10) << "an entry without interval gets 10 s";

    ASSERT_TRUE(load({{"og_fade_in_out", {{"og_fade_in_out_time", 500}}}}));
    // The time of 500 came without its switch and is ignored. What remains is switch 1 in the low
    // byte and 1000 above it: 1 + 1000 * 256 = 256001.
    EXPECT_EQ(live()->getFadeInOut(), 1u | 1000u << 8) << "both keys or nothing";
}

// A load has to read the whole document before it changes the group. The first case shows why: its
// empty OGBrightColor is valid and would set the brightness to 0, so applying sections one by one
// would lose the 1234 before the bad og_sync throws.
TEST_F(StoreOutputGroupParam, TypeErrorsNeverReachTheLiveGroup) {
    group->setBright(1234);
    const std::string before = save().dump();
    const struct {
        const char* what;
        Json sections;
        int error;
    } cases[] = {
        {"boolean frame interval", {{"OGBrightColor", Json::object()}, {"og_sync", {{"og_sync_frame_interval", true}}}}, 302},
        {"layer as number", {{"OGLayerInfo", Json::array({5})}}, 305},
        {"string name", {{"OGName", {{"OGName_name", 5}}}}, 302},
        {"boolean board type", {{"portInfo", {{{"portInfoHeader", {{"portInfo_boardType", true}}}}}}}, 302},
    };
    for (const auto& c : cases) {
        Json sections = c.sections;
        // typeErrorId gives 0 when nothing is thrown, so a load that quietly accepts the wrong
        // type fails here too. 302 is the JSON library's error for a value of the wrong type, 305
        // for a string key used on something that is not an object.
        EXPECT_EQ(typeErrorId([&] { load(sections); }), c.error) << c.what;
        EXPECT_EQ(save().dump(), before) << c.what;
    }
    // A missing document or section is no type error: the load returns false without throwing.
    Json null;
    EXPECT_FALSE(CStoreOutputGroupParam(1, "").loadParam(null));
    Json noInfo = Json::object();
    EXPECT_FALSE(CStoreOutputGroupParam(1, "").loadParam(noInfo));
}

// Scene documents load into a group that already exists, so these tests go on reading through
// `group` after each load and need no lookup.
class StorePresetSceneParam : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        group = helper->addOutputGroup(1, 1, 0);
    }
    Json save() {
        Json document;
        CStorePresetSceneParam(1).saveParam(document);
        return document;
    }
    COutputGroup* group = nullptr;
};

// A slot nothing was captured into is left out (it was 2 KiB each); the load
// fills every slot the document does not name with just such an empty one.
TEST_F(StorePresetSceneParam, EmptySlotsAreLeftOutAndComeBackEmpty) {
    Json document = save();
    ASSERT_TRUE(document["presetSceneInfo"].is_array());
    EXPECT_TRUE(document["presetSceneInfo"].empty());
    const std::string before = document.dump();

    // The full form older saves wrote loads as before, and saves back empty.
    Json full = {{"presetSceneInfo", Json::array()}};
    for (int id = 0; id < 128; ++id) {
        // Flag 1 marks the slot as empty. The colour is 0xFF000000, too large for a signed 32-bit
        // integer, hence the u suffix.
        full["presetSceneInfo"].push_back({{"presetSceneHeader",
                                            {{"presetSceneHeader_id", id},
                                             {"presetSceneHeader_resourceNullFlag", 1},
                                             {"presetScene_version", 1},
                                             {"presetScene_AttributeColor", 4278190080u}}}});
    }
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(full));
    EXPECT_EQ(group->getPresetScenes().size(), 128u);
    // An empty slot spelled out and one left out end in the same state, so both save to the same
    // text.
    EXPECT_EQ(save().dump(), before);

    // One captured slot is the one written.
    group->setPresetSceneResourceNull(5, 0);
    // Clearing the flag is what makes slot 5 count as captured, and so be written.
    Json one = save();
    ASSERT_EQ(one["presetSceneInfo"].size(), 1u);
    Json& header = one["presetSceneInfo"][0]["presetSceneHeader"];
    EXPECT_EQ(header["presetSceneHeader_id"], 5);
    EXPECT_EQ(header["presetSceneHeader_resourceNullFlag"], 0);
    // A scene carries group sections of its own, here with the same 38 keys as in a group's
    // document.
    EXPECT_EQ(one["presetSceneInfo"][0]["outputGroupInfo"]["OGPrciseColor"].size(), 38u);
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(one));
    EXPECT_EQ(group->getPresetScenes().size(), 128u);
    EXPECT_EQ(save().dump(), one.dump());
}

// The slots come back in the group's order, empty ones where they were and a
// deleted one not at all; a document without the order (older saves) loads
// its scenes first and then every slot it lacks, by id.
TEST_F(StorePresetSceneParam, SlotsComeBackInTheirOrder) {
    // Headers with nothing but an id are enough to set up a known table, 0 to 127 in order, before
    // the move and the deletion.
    Json full = {{"presetSceneInfo", Json::array()}};
    for (int id = 0; id < 128; ++id) full["presetSceneInfo"].push_back({{"presetSceneHeader", {{"presetSceneHeader_id", id}}}});
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(full));
    ASSERT_EQ(group->getPresetScenes().size(), 128u);
    ASSERT_EQ(group->movePresetScene(14, 0, 0), 1);
    group->setPresetSceneResourceNull(20, 0);  // captured
    ASSERT_EQ(group->deletePresetScene(7), 1);
    auto order = [this] {
        std::vector<int> ids;
        for (const auto& scene : group->getPresetScenes()) ids.push_back(scene.getPresetSceneId());
        return ids;
    };
    const std::vector<int> before = order();
    Json document = save();
    // 128 slots less the deleted 7. The order lists the empty slots too, which is how they find
    // their places again without being written.
    ASSERT_EQ(document[CStorePresetSceneParam::kOrderKey].size(), 127u);
    EXPECT_EQ(document["presetSceneInfo"].size(), 1u) << "only the captured slot is written whole";
    const std::string text = document.dump();
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(document));
    EXPECT_EQ(order(), before);
    EXPECT_EQ(save().dump(), text);

    // Without the order the list becomes 20, 0, 1 and so on, skipping 20 on the way up to 127. The
    // deleted 7 returns as an empty slot, since nothing tells it apart from one that was left out.
    document.erase(CStorePresetSceneParam::kOrderKey);
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(document));
    const std::vector<int> older = order();
    ASSERT_EQ(older.size(), 128u) << "without the order every slot is there";
    EXPECT_EQ(older[0], 20) << "the captured slot first";
    EXPECT_EQ(older[1], 0);
    EXPECT_EQ(older[127], 127);
}

TEST_F(StorePresetSceneParam, NamedSceneRoundTrips) {
    uint8_t name[64] = "A";
    group->setPresetSceneName(3, name);
    group->setPresetSceneResourceNull(3, 0);
    Json document = save();
    ASSERT_EQ(document["presetSceneInfo"].size(), 1u) << "the one named slot";
    // The name is written with all its 64 bytes, padding included, so the expected text is padded
    // as well.
    EXPECT_EQ(document["presetSceneInfo"][0]["presetSceneHeader"]["presetScene_name"], paddedText("A", 64));

    // Edits the document in place, so the load meets values the group never had: a negative hue, a
    // layer with only its id, and a short image name.
    Json& og = document["presetSceneInfo"][0]["outputGroupInfo"];
    og["OGBrightColor"]["OGBC_hue"] = -5;
    og["OGLayerInfo"] = Json::array({{{"OGLayerInfo_layerId", 77}}});
    og["og_imageInfo"]["image_name"] = "bg";
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(document));
    Json first = save();
    ASSERT_EQ(first["presetSceneInfo"].size(), 1u);
    Json& scene = first["presetSceneInfo"][0];
    EXPECT_EQ(scene["presetSceneHeader"]["presetScene_name"], paddedText("A", 64));
    EXPECT_EQ(scene["outputGroupInfo"]["OGBrightColor"]["OGBC_hue"], -5);
    EXPECT_EQ(scene["outputGroupInfo"]["og_imageInfo"]["image_name"], "bg");
    // The layer gave no resource id; the load fills in 65535 and the next save writes it out.
    EXPECT_EQ(scene["outputGroupInfo"]["OGLayerInfo"][0]["OGLayerInfo_resoureID"], 65535);
    const std::string text = first.dump();
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(first));
    // Comparing inside EXPECT_TRUE keeps the two long texts out of the failure message.
    EXPECT_TRUE(save().dump() == text) << "a saved document loads back to itself";
    EXPECT_EQ(group->getPresetSceneOGInfo(3).OGLayerInfo.at(0).layerCapacity, 1) << "a loaded layer starts with capacity 1";
}

TEST_F(StorePresetSceneParam, ShortOrWrongDocumentsNeverShrinkTheTable) {
    const std::string before = save().dump();
    // An object where the array belongs is refused with false, while a wrong type inside an
    // element throws. Neither may touch the table, which the dump below confirms.
    Json asObject = {{"presetSceneInfo", {{"a", 1}}}};
    EXPECT_FALSE(CStorePresetSceneParam(1).loadParam(asObject));
    Json bad = {{"presetSceneInfo", {{{"presetSceneHeader", {{"presetSceneHeader_id", "x"}}}}}}};
    EXPECT_EQ(typeErrorId([&] { CStorePresetSceneParam(1).loadParam(bad); }), 302);
    EXPECT_EQ(save().dump(), before);

    // Has to exist before the load to catch its messages. The elements lack the attribute colour,
    // which is logged but doesn't stop the load.
    LogCapture log;
    Json elements = Json::array();
    elements.push_back({{"presetSceneHeader", {{"presetSceneHeader_id", 5}, {"presetSceneHeader_resourceNullFlag", 0}}}});
    elements.push_back({{"presetSceneHeader", {{"presetSceneHeader_id", 6}}}});
    elements.push_back(nullptr);
    Json three = {{"presetSceneInfo", elements}};
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(three));
    EXPECT_TRUE(log.contains("PRESETSCENEHEADER_ATTRIBUTECOLOR load error"));
    const auto& scenes = group->getPresetScenes();
    // The document's elements take ids 5, 6 and, for the null one, 0. The other 125 follow by id,
    // so place 3 holds 1.
    ASSERT_EQ(scenes.size(), 3u + 125u) << "ids 0-127 the document lacks come back empty";
    EXPECT_EQ(scenes[0].getPresetSceneId(), 5);
    EXPECT_EQ(scenes[0].getPresetResourceNullFlag(), 0);
    EXPECT_EQ(scenes[1].getPresetSceneId(), 6);
    EXPECT_EQ(scenes[2].getPresetSceneId(), 0) << "a null element is a fresh slot";
    EXPECT_EQ(scenes[3].getPresetSceneId(), 1);
    EXPECT_FALSE(CStorePresetSceneParam(9).loadParam(three)) << "no such group";

    // One scene per slot whatever the document repeats: the first of an id
    // stands, ids outside the slots are dropped.
    Json repeated = Json::array();
    repeated.push_back({{"presetSceneHeader", {{"presetSceneHeader_id", 5}, {"presetSceneHeader_resourceNullFlag", 0}}}});
    // The repeats leave out the flag, so finding flag 0 at place 0 afterwards points to the first
    // element. One scene from the document and 127 filled in make 128.
    for (int i = 0; i < 300; ++i) repeated.push_back({{"presetSceneHeader", {{"presetSceneHeader_id", 5}}}});
    repeated.push_back({{"presetSceneHeader", {{"presetSceneHeader_id", 200}}}});
    Json many = {{"presetSceneInfo", repeated}};
    ASSERT_TRUE(CStorePresetSceneParam(1).loadParam(many));
    ASSERT_EQ(group->getPresetScenes().size(), 128u);
    EXPECT_EQ(group->getPresetScenes()[0].getPresetSceneId(), 5);
    EXPECT_EQ(group->getPresetScenes()[0].getPresetResourceNullFlag(), 0);
    // 128 different unsigned ids with 127 as the highest can only be 0 to 127, so this also proves
    // that 200 was dropped.
    std::set<uint16_t> ids;
    for (const auto& s : group->getPresetScenes()) ids.insert(s.getPresetSceneId());
    EXPECT_EQ(ids.size(), 128u);
    EXPECT_EQ(*ids.rbegin(), 127);
}
