// The storage budget's figures hold the writer: each record costs at least
// the text it is written as at its widest (every number at its longest,
// every text of control bytes), and the fixed part of each document at least
// its text with every number at the width of its type's longest.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/CBasicData.h"
#include "device/CInputBoardSimulator.h"
#include "device/CIpcListData.h"
#include "device/COutputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/CPreviewBoardSimulator.h"
#include "device/CVideoSource.h"
#include "device/StorageBudget.h"
#include "params/store/CStoreBasicParam.h"
#include "params/store/CStoreInputBoardParam.h"
#include "params/store/CStoreOutputBoardParam.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "params/store/CStorePresetSceneParam.h"
#include "params/store/CStorePreviewBoardParam.h"
#include "params/store/CStoreProfile.h"
#include "params/store/CStoreSecuityParam.h"
#include "tests/params/store/StoreFixture.h"

using namespace storetest;
namespace sb = storagebudget;

namespace {

// The compact length as written. The replace handler is needed because the records hold 0x80
// bytes, which are not UTF-8: a strict dump would throw, while this one puts U+FFFD, three bytes,
// in place of each.
uint64_t textBytes(const Json& document) {
    return document.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// The text with every number as long as a number of its kind can be: 20
// characters for an integer (the 64-bit extremes), 24 for a float.
uint64_t widestText(const Json& j) {
    // Adds up brackets, commas, quoted keys, colons and values as the compact dump would write
    // them, but with fixed widths for numbers: {"a":1} counts 2 + 3 + 1 + 20 = 26, and [1,2]
    // counts 2 + 1 + 40 = 43.
    switch (j.type()) {
        case Json::value_t::object: {
            uint64_t bytes = 2 + (j.empty() ? 0 : j.size() - 1);
            for (auto it = j.begin(); it != j.end(); ++it)
                bytes += Json(it.key()).dump().size() + 1 + widestText(it.value());
            return bytes;
        }
        case Json::value_t::array: {
            uint64_t bytes = 2 + (j.empty() ? 0 : j.size() - 1);
            for (const Json& e : j) bytes += widestText(e);
            return bytes;
        }
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return 20;
        case Json::value_t::number_float:
            return 24;
        // Texts, booleans and null count at their present length, so a caller has to fill the
        // texts to their longest beforehand.
        default:
            return textBytes(j);
    }
}

// A record whose every byte is 0x80: every integer field, signed or not, of
// any width, is written at its longest (128, -128, 32896, -32640,
// 2155905152, -2139062144), a float as a long fraction.
template <typename Record>
Record widest() {
    // The bytes are overwritten whole, so Record must be a plain struct without strings, vectors
    // or virtual functions. Types that own a list are filled through their plain head or field by
    // field in the cases below.
    Record r;
    std::memset(static_cast<void*>(&r), 0x80, sizeof r);
    return r;
}

// Control bytes: six characters each where the writer copies a text as it is.
std::string widestString(size_t bytes) { return std::string(bytes, '\x01'); }

// Empties the arrays at `path` (keys from the root; a missing one is skipped).
void emptyList(Json& document, std::initializer_list<const char*> path) {
    // A pointer walks down because a reference cannot be moved to the next level. The check before
    // each step matters: operator[] on a missing key would insert it as null and lengthen the
    // document being measured.
    Json* at = &document;
    for (const char* key : path) {
        if (!at->is_object() || !at->contains(key)) return;
        at = &(*at)[key];
    }
    *at = Json::array();
}

// Gives each test output group 0 and helpers that save a whole document through the real writers,
// so a field added to a writer shows up in the measured text without a change here.
class StorageCost : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        group = helper->addOutputGroup(0, 1, 0);
    }
    Json groupDocument() {
        Json document;
        CStoreOutputGroupParam(0, "").saveParam(document);
        return document;
    }
    Json presetDocument() {
        Json document;
        CStorePresetSceneParam(0).saveParam(document);
        return document;
    }
    Json basicDocument() {
        Json document;
        CStoreBasicParam(false).saveParam(document);
        return document;
    }
    // The cast is not checked at run time, so type must be one for which the simulator makes an
    // input board; the cases use 16 and 0x24.
    CInputBoardSimulator* addInputBoard(uint16_t slot, uint8_t type, uint8_t ports) {
        auto* board = static_cast<CInputBoardSimulator*>(sim->createSubBoard(slot, slot, type, 0, 4, 1, 0, 0));
        board->setDisabled(0);
        for (uint8_t i = 0; i < ports; ++i) board->addInputPort(0x10, i, i);
        return board;
    }
    Json inputBoardDocument(uint16_t slot, uint8_t type) {
        Json document;
        CStoreInputBoardParam(slot, type).saveParam(document);
        return document;
    }

    COutputGroup* group = nullptr;
};

// One kind of record and the figure the budget charges for it. documentWith(0) has to give the
// same document without the records, since the test takes the difference of two texts.
struct RecordCase {
    const char* name;
    uint64_t unit;
    // Makes `n` widest records (replacing any made before) and gives the
    // document's text.
    std::function<uint64_t(size_t n)> documentWith;
};

}  // namespace

// The cases share one group and one device. What an earlier case leaves behind is in both texts of
// a later one and cancels out in the difference, but each case has to replace or clear its own
// records before it makes new ones.
TEST_F(StorageCost, EveryRecordCostsAtLeastItsWidestText) {
    const std::vector<RecordCase> cases = {
        {"layer", sb::kLayerBytes,
         [&](size_t n) {
             group->setOGLayers(std::vector<tagSOGLayerInfo>(n, widest<tagSOGLayerInfo>()));
             return textBytes(groupDocument());
         }},
        {"output-port area", sb::kAreaBytes,
         [&](size_t n) {
             // Areas are appended one at a time, so the ones of the previous call go first.
             group->clearOutputPortAreas();
             tagSOGOutputPortArea area = widest<tagSOGOutputPortArea>();
             for (size_t i = 0; i < n; ++i) group->addOutputPortArea(area, false);
             // The ids come from a counter: count them at ten digits.
             uint64_t idDigits = 0;
             // An id written as 12 has two digits; adding 10 - 2 = 8 charges it as if it had the
             // ten of 4294967295.
             for (const auto& a : group->getOutputPortAreas()) idDigits += 10 - std::to_string(a.id).size();
             return textBytes(groupDocument()) + idDigits;
         }},
        {"custom split line", sb::kCustomSplitLineBytes,
         [&](size_t n) {
             // Deletes the ids this case may have used, which lie within 100 to 199. Starting at
             // 100 keeps the written id at three digits, the longest of an unsigned 8-bit number.
             for (uint8_t id = 100; id < 200; ++id) group->deleteCustomLayerSplitLine(id);
             const uint8_t positions[64] = {};
             for (size_t i = 0; i < n; ++i) {
                 const uint8_t id = static_cast<uint8_t>(100 + i);
                 group->addCustomLayerSplitLine(id);
                 group->enableCustomLayerSplitLine(id, 200);
                 group->setCustomLayerSplitLinePos(id, 128, 0, positions, sizeof positions);
                 group->setCustomLayerSplitLinePos(id, 128, 1, positions, sizeof positions);
             }
             return textBytes(groupDocument());
         }},
        {"scene group", sb::kSceneGroupBytes,
         [&](size_t n) {
             for (uint16_t id = 100; id < 200; ++id) group->deleteOGSceneGroup(id);
             uint8_t name[32];
             std::memset(name, 0x80, sizeof name);
             for (size_t i = 0; i < n; ++i) {
                 const uint16_t id = static_cast<uint16_t>(100 + i);
                 group->addOGSceneGroup(id);
                 group->setOGSceneGroupName(id, name);
                 group->enableOGSceneGroupPolling(id, 200);
             }
             return textBytes(groupDocument());
         }},
        {"scene-group entry", sb::kSceneEntryBytes,
         [&](size_t n) {
             // The group is there for n = 0 as well, so its own text is in both documents and only
             // the entries are measured.
             group->addOGSceneGroup(100);
             group->setOGSceneGroupPresetScenes(100, std::vector<tagSOGPresetSceneEntry>(n, {65535, 65535}));
             return textBytes(groupDocument());
         }},
        {"3D right-eye input", sb::kRightEyeInputBytes,
         [&](size_t n) {
             // An empty list is not taken: none is the group as made.
             if (n) group->set3DRightEyeInput(std::vector<tagS3DRightEyeInput>(n, widest<tagS3DRightEyeInput>()));
             // This holds only while the call with 0 comes before the others, as it does in the
             // loop below.
             return textBytes(groupDocument());
         }},
        {"input signal backup video", sb::kBackupVideoBytes,
         [&](size_t n) {
             std::vector<tagSVideoId> videos;
             for (size_t i = 0; i < n; ++i) {
                 tagSVideoId v = widest<tagSVideoId>();
                 // Distinct slots keep the entries apart, and 0x8080 + i is 32896 upwards, still
                 // five digits.
                 v.slot = static_cast<uint16_t>(0x8080 + i);
                 videos.push_back(v);
             }
             group->setInputSignalBackup(200, videos);
             return textBytes(groupDocument());
         }},
        {"preset layer", sb::kLayerBytes,
         [&](size_t n) {
             COGPresetScene p;
             group->getDesignatedPresetScene(5, p);
             // Marks the preset as captured, so that slot 5 is written with no layers too. Left
             // blank, it would be missing from the text for n = 0 and its whole header would be
             // charged to the layers.
             p.setPresetResourceNullFlag(0);
             p.presetSceneOGInfo().OGLayerInfo.assign(n, widest<tagSOGLayerInfo>());
             group->setDesignatedPresetScene(5, p);
             return textBytes(presetDocument());
         }},
        {"input group", sb::kInputGroupBytes,
         [&](size_t n) {
             CBasicData& d = helper->getProcessorParam();
             std::vector<tagSInputGroupInfo> list(n);
             for (size_t i = 0; i < n; ++i) list[i].id = static_cast<uint8_t>(128 + i);
             d.setInputGroupList(list);
             return textBytes(basicDocument());
         }},
        {"input group member", sb::kInputGroupMemberBytes,
         [&](size_t n) {
             CBasicData& d = helper->getProcessorParam();
             tagSInputGroupInfo g{};
             // Group 200 exists with no members too, so the difference is the members alone.
             g.id = 200;
             g.members.assign(n, widest<tagSVideoId>());
             d.setInputGroupList({g});
             return textBytes(basicDocument());
         }},
        {"input binding", sb::kInputBindBytes,
         [&](size_t n) {
             CBasicData& d = helper->getProcessorParam();
             std::vector<tagSInputBindInfo> list(n);
             for (size_t i = 0; i < n; ++i) {
                 // Copies the plain head only. Filling the whole record with widest() would
                 // overwrite the ports vector inside it; the id set afterwards keeps the entries
                 // distinct.
                 static_cast<tagSInputBindHead&>(list[i]) = widest<tagSInputBindHead>();
                 list[i].id = static_cast<uint8_t>(128 + i);
             }
             d.setInputBindList(list);
             return textBytes(basicDocument());
         }},
        {"input binding port", sb::kInputBindPortBytes,
         [&](size_t n) {
             CBasicData& d = helper->getProcessorParam();
             tagSInputBindInfo b{};
             b.id = 200;
             b.ports.assign(n, widest<tagSInputBindPortInfo>());
             d.setInputBindList({b});
             return textBytes(basicDocument());
         }},
        {"camera", sb::kIpcBytes,
         [&](size_t n) {
             CIpcListData& list = helper->getProcessorParam().getIpcListData();
             list.clearIpcInfo();
             for (size_t i = 0; i < n; ++i) {
                 tagSIpcInfo info = widest<tagSIpcInfo>();
                 info.id = static_cast<uint16_t>(0x8080 + i);
                 list.addIpcInfo(info);
             }
             return textBytes(basicDocument());
         }},
        {"mosaic entry", sb::kMosaicEntryBytes,
         [&](size_t n) {
             // The board is made on the first call and reused later, so its own text is in both
             // measurements; only the mosaic of port 0 changes.
             CInputBoardSimulator* board = sim->getInputBoard(3, 16, false);
             if (!board) board = addInputBoard(3, 16, 1);
             tagSVideoMosaicInfo mosaic;
             mosaic.items.assign(n, widest<tagSVideoMosaicItem>());
             board->getInputPort(0)->getVideoSource()->setMosaic(mosaic);
             return textBytes(inputBoardDocument(3, 16));
         }},
        {"joint camera configuration", sb::kIpcConfigBytes,
         [&](size_t n) {
             CInputBoardSimulator* board = sim->getInputBoard(4, 0x24, false);
             if (!board) board = addInputBoard(4, 0x24, 1);
             CIpcJointListData& joints = board->getIpcJointListData();
             // Board 4 is shared with the next case; both clear the configurations first, so
             // neither counts the other's.
             joints.clearConfig();
             for (size_t i = 0; i < n; ++i) {
                 tagSIpcJointConfig c{};
                 static_cast<tagSIpcJointConfigHead&>(c) = widest<tagSIpcJointConfigHead>();
                 c.configId = static_cast<uint16_t>(0x8080 + i);
                 joints.addConfig(c);
             }
             return textBytes(inputBoardDocument(4, 0x24));
         }},
        {"joint camera", sb::kIpcCameraBytes,
         [&](size_t n) {
             CInputBoardSimulator* board = sim->getInputBoard(4, 0x24, false);
             if (!board) board = addInputBoard(4, 0x24, 1);
             CIpcJointListData& joints = board->getIpcJointListData();
             joints.clearConfig();
             tagSIpcJointConfig c{};
             // One configuration stays in the text for n = 0 as well; the cameras in it are what
             // grows.
             c.configId = 0x8080;
             c.items.assign(n, widest<tagSIpcJointItem>());
             joints.addConfig(c);
             return textBytes(inputBoardDocument(4, 0x24));
         }},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t none = c.documentWith(0);
        // One record shows the cost without a comma, and with any section that appears only once
        // the list is filled; seven add six commas. A text that got shorter would wrap the
        // unsigned difference to a huge number and fail.
        for (size_t n : {size_t(1), size_t(7)}) {
            const uint64_t with = c.documentWith(n);
            EXPECT_LE(with - none, n * c.unit) << n << " records";
        }
    }
}

namespace {

// The widest subtitle, logo and background a host can leave in a slot:
// numbers at their longest, texts as long as the frames carry, of control
// bytes, and paths of the budget's length.
COGOsdInfo widestOsd(uint8_t id, uint8_t type) {
    // The caller picks the type, since the three types are measured apart. Numbers built from 0x80
    // bytes have the most digits of their width: 0x80 is 128, 0x8080 is 32896 and 0x80808080 is
    // 2155905152.
    COGOsdInfo o;
    o.id = id;
    o.flag = 0x81;  // empty: written without a picture folder to copy
    o.enable = 0x80808080;
    o.listHidden = o.fromImageLib = o.posLock = o.scrollEnable = o.scrollDirection = o.opacity = 0x80;
    o.type = type;
    o.citedImageId = 0x80808080;
    o.scrollSpeed = 0x80808080;
    o.displayX = o.displayY = o.displayWidth = o.displayHeight = o.pictureWidth = o.pictureHeight = 0x8080;
    o.name = widestString(sb::kOsdNameBytes);
    o.thumbnailPath = widestString(sb::kPathBytes);
    o.importPath = widestString(sb::kPathBytes);
    SOsdTextParam& t = o.textParam;
    t.textEffectFlag = 0x80;
    t.faceName = widestString(sb::kFontNameBytes);
    t.fontSize = t.textPictureEffectFlag = t.customPictureWidth = t.customPictureHeight = t.spacing = 0x8080;
    t.fontColor = t.backColor = SOsdColor{0x80, 0x80, 0x8080, 0x8080, 0x8080};
    // The document holds the content as three characters a byte, so here the length counts and not
    // the byte's value.
    t.content = widestString(sb::kSubtitleTextBytes);
    return o;
}

SOGImageInfo widestBackground(uint8_t id) {
    SOGImageInfo b;
    b.id = id;
    b.flag = 0x81;
    b.shown = b.listHidden = b.fromImageLib = b.solidR = b.solidG = b.solidB = 0x80;
    b.type = 0x80;
    b.citedImageId = 0x80808080;
    b.name = widestString(sb::kOsdNameBytes);
    b.thumbnailPath = widestString(sb::kPathBytes);
    return b;
}

}  // namespace

// The writer leaves blank slots out without writing them: a slot that
// differs from a blank one in any field the document writes is still kept.
TEST_F(StorageCost, APresetDifferingFromABlankSlotInAnyWrittenFieldIsKept) {
    // Each entry changes one thing in an otherwise blank preset. A field newly written to the
    // document needs an entry here, or a preset that differs in it alone could be dropped on save
    // without a failing test.
    const std::vector<std::pair<const char*, std::function<void(COGPresetScene&)>>> fields = {
        {"version", [](COGPresetScene& p) { p.setPresetSceneVersion(2); }},
        {"captured", [](COGPresetScene& p) { p.setPresetResourceNullFlag(0); }},
        {"attribute colour", [](COGPresetScene& p) { p.setPresetAttributeColor(0xFF000001); }},
        {"colour and brightness", [](COGPresetScene& p) { p.setPresetLoadColorAndBright(1); }},
        {"name", [](COGPresetScene& p) {
             const uint8_t name[COGPresetScene::kNameSize] = {'a'};
             p.storePresetSceneName(name);
         }},
        {"layer", [](COGPresetScene& p) { p.presetSceneOGInfo().OGLayerInfo.push_back(tagSOGLayerInfo{}); }},
        {"brightness", [](COGPresetScene& p) { p.presetSceneOGInfo().OGBrightColor = widest<tagSPresetBrightColor>(); }},
        {"precise colour", [](COGPresetScene& p) { p.presetSceneOGInfo().OGPrciseColor = widest<tagSOGPreciseColor>(); }},
        {"sync", [](COGPresetScene& p) { p.presetSceneOGInfo().og_sync = widest<tagSOGVsyncInfo>(); }},
        {"logo", [](COGPresetScene& p) { p.presetSceneOGInfo().og_logo_info = widestOsd(17, 1); }},
        {"background", [](COGPresetScene& p) { p.presetSceneOGInfo().og_imageInfo = widestBackground(7); }},
    };
    ASSERT_TRUE(presetDocument()["presetSceneInfo"].empty());
    for (const auto& [field, change] : fields) {
        SCOPED_TRACE(field);
        COGPresetScene p(5);
        change(p);
        group->setDesignatedPresetScene(5, p);
        const Json presets = presetDocument();
        ASSERT_EQ(presets["presetSceneInfo"].size(), 1u);
        EXPECT_EQ(presets["presetSceneInfo"][0]["presetSceneHeader"]["presetSceneHeader_id"], 5u);
        group->setDesignatedPresetScene(5, COGPresetScene(5));
    }
}

// A screen's fixed part (everything but its lists), a preset's, an OSD or
// background slot's at the longest a host can make them.
TEST_F(StorageCost, AScreensFixedPartsCostAtLeastTheirWidestText) {
    // The per-record lists are taken out, since other figures pay for them; what stays is charged
    // to kScreenBytes at full number width.
    Json og = groupDocument();
    Json& info = og["outputGroupInfo"];
    for (const char* list : {"OGLayerInfo", "portInfo", "OGCustomLayerSplitLine", "og_osd", "og_logo_info",
                             "og_scene_group"})
        emptyList(og, {"outputGroupInfo", list});
    emptyList(og, {"outputGroupInfo", "og_imageInfo", "imageInfo"});
    emptyList(og, {"outputGroupInfo", "ogInputSignalBackup", "ogInputSignalBackup_signalArray"});
    // emptyList skips a missing key, so this one is set by hand: the key and its brackets belong
    // to the screen's fixed part.
    info["OG3DInfo"]["OG3DInfo_rightEyeInput"] = Json::array();  // written once the list holds one
    // A screen also has a preset document, and its frame around an empty list,
    // {"presetSceneInfo":[]}, is charged here: 22 characters.
    const uint64_t screen = widestText(og) + widestText(Json{{"presetSceneInfo", Json::array()}});
    EXPECT_LE(screen, sb::kScreenBytes);

    // A preset written with every number at its longest and no layers.
    COGPresetScene p;
    p.setPresetResourceNullFlag(0);
    p.setPresetSceneId(127);
    p.setPresetSceneVersion(0x80);
    p.setPresetAttributeColor(0x80808080);
    p.setPresetLoadColorAndBright(0x80);
    uint8_t name[COGPresetScene::kNameSize];
    std::memset(name, 0x80, sizeof name);
    p.storePresetSceneName(name);
    CPresetSceneOGInfo& og2 = p.presetSceneOGInfo();
    og2.OGBrightColor = widest<tagSPresetBrightColor>();
    og2.OGPrciseColor = widest<tagSOGPreciseColor>();
    og2.og_sync = widest<tagSOGVsyncInfo>();
    og2.og_logo_info = widestOsd(17, 1);
    og2.og_imageInfo = widestBackground(7);
    group->setDesignatedPresetScene(5, p);
    COGPresetScene blank;
    // Slot 6 was not set, so it stands for a blank preset: it costs nothing because the writer
    // leaves it out.
    group->getDesignatedPresetScene(6, blank);
    const Json presets = presetDocument();
    ASSERT_EQ(presets["presetSceneInfo"].size(), 1u) << "blank slots are left out";
    // The fields already hold their longest values, so the real text is measured; the 1 is the
    // comma that parts it from the next preset.
    const uint64_t preset = textBytes(presets["presetSceneInfo"][0]) + 1;
    EXPECT_LE(preset, sb::presetBytes(p));
    EXPECT_EQ(sb::presetBytes(blank), 0u);
    EXPECT_TRUE(blank.isBlank());
    EXPECT_FALSE(p.isBlank());

    // Each slot kind at its widest, written where the writer puts it: the
    // document with the slot against the document without it.
    for (uint8_t type : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(int(type));
        std::vector<COGOsdInfo> slots = group->getOsdList(false);
        // Slot 3 is taken out for the first text and put back at its widest for the second, so the
        // difference is that slot with its comma.
        slots.erase(slots.begin() + 3);
        group->setOsdList(slots);
        const uint64_t without = textBytes(groupDocument());
        const COGOsdInfo slot = widestOsd(3, type);
        slots.insert(slots.begin() + 3, slot);
        group->setOsdList(slots);
        const uint64_t written = textBytes(groupDocument()) - without;
        EXPECT_LE(written, sb::osdBytes(slot));
        group->resetOsdList();
    }
    std::vector<SOGImageInfo> backgrounds = group->getBackgroundList(false);
    // The same measure for background 2. The list stays in id order because the new slot goes in
    // at the position of the one removed.
    backgrounds.erase(backgrounds.begin() + 2);
    group->setBackgroundList(backgrounds);
    const uint64_t without = textBytes(groupDocument());
    backgrounds.insert(backgrounds.begin() + 2, widestBackground(2));
    group->setBackgroundList(backgrounds);
    const uint64_t written = textBytes(groupDocument()) - without;
    EXPECT_LE(written, sb::backgroundBytes(backgrounds.at(2)));
}

// The device's documents and the boards' with their lists empty.
TEST_F(StorageCost, TheDevicesAndTheBoardsFixedPartsCostAtLeastTheirWidestText) {
    CBasicData& d = helper->getProcessorParam();
    // Every pair the device holds, at its widest.
    d.setInputHotBackupPairs(std::vector<tagSInputHotBackupInfo>(CBasicData::kMaxInputHotBackupPairs,
                                                                 widest<tagSInputHotBackupInfo>()));
    // The hot-backup pairs are left in, at their maximum number, because kBasicBytes has to hold
    // them; the two lists emptied below are paid for record by record.
    Json basic = basicDocument();
    emptyList(basic, {"input_bind"});
    // The key is spelled this way in the document. emptyList passes over a key it cannot find, so
    // a changed spelling here alone would leave the list in without an error.
    emptyList(basic, {"intput_group"});
    const uint64_t basicText = widestText(basic);
    EXPECT_LE(basicText, sb::kBasicBytes);

    Json security;
    CStoreSecuityParam().saveParam(security);
    Json profile;
    CStoreProfile().saveParam(profile);
    // Security and profile have no lists taken out: the whole document has to fit one figure.
    EXPECT_LE(widestText(security), sb::kSecurityBytes);
    EXPECT_LE(widestText(profile), sb::kProfileBytes);

    // An input board of the IP kind, whose document has the most sections.
    CInputBoardSimulator* board = addInputBoard(4, 0x24, 2);
    Json input = inputBoardDocument(4, 0x24);
    Json& ports = input["videoInputBoardInfo"]["videoInfo"];
    ASSERT_EQ(ports.size(), 2u);
    // A copy, taken before ports is emptied: ports refers into input, so the assignment below also
    // removes the ports from the document that is measured.
    Json port = ports[0];
    emptyList(port, {"videoMosaic", "videoMosaicVideoArr"});
    ports = Json::array();
    emptyList(input, {"videoInputBoardInfo", "vibIpBoardInfo", "vibIpcJointConfigListInfo", "vibIJCLI_configArr"});
    EXPECT_LE(widestText(input), sb::kInputBoardBytes);
    EXPECT_LE(widestText(port) + 1, sb::kInputVideoBytes);
    // The board is also measured whole: the figure computed from the board has to cover the frame
    // and both of its ports.
    EXPECT_LE(textBytes(inputBoardDocument(4, 0x24)), sb::inputBoardBytes(*board));

    auto* leds = static_cast<CNetportBoardSimulator*>(sim->createSubBoard(3, 3, 0x84, 0, 5, 1, 0, 0));
    leds->setDisabled(0);
    leds->addNetport(0x82, 0, 0, 10);
    Json output;
    CStoreOutputBoardParam(3, 0x84).saveParam(output);
    Json netport = output["outputBoardInfo"]["portInfo"][0];
    output["outputBoardInfo"]["portInfo"] = Json::array();
    EXPECT_LE(widestText(output), sb::kOutputBoardBytes);
    EXPECT_LE(widestText(netport) + 1, sb::kOutputPortBytes);

    Json preview;
    CStorePreviewBoardParam().saveParam(preview);
    // On an empty array, [0] would add a null entry, and its four characters would pass the port
    // check without a port having been measured.
    ASSERT_FALSE(preview["previewBoardInfo"]["portInfo"].empty());
    Json previewPort = preview["previewBoardInfo"]["portInfo"][0];
    preview["previewBoardInfo"]["portInfo"] = Json::array();
    EXPECT_LE(widestText(preview), sb::kPreviewBytes);
    EXPECT_LE(widestText(previewPort) + 1, sb::kPreviewPortBytes);
}
