// The OSD, logo, background and quick-file records of the output group
// document, with the folders that go beside it. Groups get their slots the
// way a package load gives them: from a document read by the mapper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ByteWriter.h"
#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "device/COutputGroup.h"
#include "device/StorageBudget.h"
#include "media/CQuickFile.h"
#include "media/CQuickFileOpHandle.h"
#include "params/store/CStoreOutputGroupParam.h"
#include "tests/params/store/StoreFixture.h"

using namespace storetest;

namespace {

// The start of an item folder's path: a test appends the slot number and a file name, so
// "0/thumb.png" ends it as id0/thumb.png.
constexpr const char* kOsdItem = "/data/local/masterControl/osd/outputGroup1/id";

// Flag 1 marks a slot as empty; subtitle() and logo() set it to 0 for a filled one.
Json emptySubtitle(int id) { return Json{{"id", id}, {"flag", 1}, {"type", 0}, {"bListHidden", 0}}; }
Json emptyLogo(int id) {
    return Json{{"og_logo_id", id}, {"og_logo_flag", 1}, {"og_logo_type", 1}, {"og_logo_bListHidden", id >= 16 ? 1 : 0}};
}
// Flag 1 is an empty background here as well. Type 0 takes its picture from a working folder, type
// 1 is a solid colour; ids 6 and 7 carry the hidden flag.
Json background(int id, int flag, int type, const std::string& name = "", int fromLib = 0) {
    return Json{{"image_id", id},           {"image_flag", flag},        {"image_is_show", 0},
                {"image_name", name},       {"image_type", type},        {"image_solid_r", 10},
                {"image_solid_g", 20},      {"image_solid_b", 30},       {"image_thumbnail_path", ""},
                {"image_bListHidden", id >= 6 ? 1 : 0}, {"image_bFromImageLib", fromLib}, {"image_citedId", 0}};
}
// Starts from the empty slot and overrides it, so a key not set here keeps the empty slot's value.
// Name and content are given as raw bytes and stored in the three-character text form; the
// thumbnail path stays plain and decides which folder is copied.
Json subtitle(int id, const std::string& content, const std::string& thumbnail) {
    Json s = emptySubtitle(id);
    s["flag"] = 0;
    s["enable"] = 1;
    s["name"] = CBaseStoreParam::stringToText("sub" + std::to_string(id));
    s["thumbnailPathToWeb"] = thumbnail;
    s["textParam"] = {{"faceName", "simhei.ttf"},
                      {"fontSize", 80},
                      {"fontColor", {{"bitWidth", 8}, {"flag", 0}, {"r", 255}, {"g", 0}, {"b", 0}}},
                      {"content", CBaseStoreParam::stringToText(content)}};
    s["display"] = {{"x", -10}, {"y", 20}, {"width", 640}, {"height", 64}};
    s["scroll"] = {{"enable", 1}, {"direction", 1}, {"speed", 5}};
    return s;
}
// A logo names its picture by import path. One taken from the image library cites entry 42 instead
// and needs no picture folder.
Json logo(int id, const std::string& importPath, int fromLib) {
    Json l = emptyLogo(id);
    l["og_logo_flag"] = 0;
    l["og_logo_import_path"] = importPath;
    l["og_logo_bFromImageLib"] = fromLib;
    l["og_logo_citedId"] = fromLib ? 42 : 0;
    l["og_logo_x"] = -5;
    l["og_logo_width"] = 128;
    return l;
}

// The sections of a group whose canvas was just set: 6 subtitle and 12 logo
// slots, 8 backgrounds, all empty, the master switch on. `fill` replaces slots.
Json canvasSections(const std::vector<Json>& fill = {}) {
    // Slots are placed by id: subtitles 0 to 5, logos 6 to 17 and backgrounds 0 to 7, each kind in
    // its own array.
    Json osd = Json::array(), logos = Json::array(), images = Json::array();
    for (int id = 0; id < 6; ++id) osd.push_back(emptySubtitle(id));
    for (int id = 6; id < 18; ++id) logos.push_back(emptyLogo(id));
    for (int id = 0; id < 8; ++id) images.push_back(background(id, 1, 0));
    // The id key tells the kind of slot, and the id gives the position it replaces: logo 7 goes to
    // logos[7 - 6]. An id above its range would make the array longer, since the library fills it
    // up to the index.
    for (const Json& slot : fill) {
        if (slot.contains("id")) osd[slot["id"].get<int>()] = slot;
        if (slot.contains("og_logo_id")) logos[slot["og_logo_id"].get<int>() - 6] = slot;
        if (slot.contains("image_id")) images[slot["image_id"].get<int>()] = slot;
    }
    return Json{{"og_osd", osd}, {"og_logo_info", logos}, {"og_imageInfo", {{"image_master_switch", 1}, {"imageInfo", images}}}};
}

// Runs the writer and reader on output group 1, with side as the package folder that holds the
// copied pictures and quick file. load() and save() build a new mapper each time, so nothing
// passes between them but the group, the quick-file table, the document and the folders.
class SideRecords : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        helper->addOutputGroup(1, 1, 0);
        side = root.path() + "/tree/outputGroup/og1_pos0";
    }
    void TearDown() override {
        // The quick-file table is reached through free functions and not through the helper, so
        // its entry is dropped here or the next test could find it.
        deleteQuickFile(1);
        StoreTest::TearDown();
    }
    bool load(const Json& sections, const std::string& sideDir = "") {
        Json document = {{"outputGroupInfo", sections}};
        return CStoreOutputGroupParam(1, sideDir).loadParam(document);
    }
    Json save(const std::string& sideDir) {
        Json document;
        CStoreOutputGroupParam(1, sideDir).saveParam(document);
        return document["outputGroupInfo"];
    }
    COutputGroup& group() { return *helper->getOutputGroup(1); }
    // A picture file where the model's stored path names it.
    std::string putPicture(const std::string& storedPath, const std::string& bytes) {
        zelvotest::writeFile(root.at(storedPath), bytes);
        return storedPath;
    }
    std::string bkgWorking(int id) {
        return CConfigure().getTmpDir() + "/videoProcessor/bkg/imageId" + std::to_string(id);
    }
    // Sends a quick file through the request handler instead of registering it by hand. The length
    // goes in twice as little-endian, at offsets 28 and 32, so 300 bytes are 2C 01 00 00 in both
    // places, and the data follows the head.
    void writeQuickFile(const std::string& bytes) {
        std::vector<uint8_t> p(kQuickFileRequestHead, 0);
        p[1] = 1;
        p[2] = 0x5A;
        const uint32_t n = uint32_t(bytes.size());
        zelvo::putLe32(p, 28, n);
        zelvo::putLe32(p, 32, n);
        p.insert(p.end(), bytes.begin(), bytes.end());
        CQuickFileOpHandle(5, p).run();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_NE(getQuickFile(1), nullptr);
    }

    std::string side;
};

}  // namespace

TEST_F(SideRecords, AGroupWritesItsEmptySlotsAndNoFolder) {
    // A group has its slots from the start, as the canvas command would give them.
    EXPECT_EQ(group().getOsdList(false).size(), 18u);
    LogCapture log;
    Json info = save(side);
    ASSERT_EQ(info["og_osd"].size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(info["og_osd"][i]["id"], i);
        EXPECT_EQ(info["og_osd"][i]["flag"], 1);
    }
    ASSERT_EQ(info["og_logo_info"].size(), 12u);
    // The array holds logo slots only, so index 11 is id 6 + 11 = 17.
    EXPECT_EQ(info["og_logo_info"][11]["og_logo_id"], 17);
    EXPECT_EQ(info["og_logo_info"][11]["og_logo_bListHidden"], 1);
    EXPECT_EQ(info["og_imageInfo"]["image_master_switch"], 1);
    EXPECT_EQ(info["og_imageInfo"]["imageInfo"].size(), 8u);
    EXPECT_TRUE(info["quickfile"].is_null());
    EXPECT_TRUE(log.contains("SaveOGQuickFile: ogId=1: quickFile not exist!"));
    for (const char* folder : {"/osd", "/logo", "/bkg", "/quickfile"})
        EXPECT_FALSE(zelvo::isDirectory(side + folder)) << folder;
}

TEST_F(SideRecords, TwoSubtitlesALogoAndAPictureBackgroundComeBackWithTheirFolders) {
    const std::string thumb0 = putPicture(std::string(kOsdItem) + "0/thumb_a.png", "thumbnail zero");
    const std::string thumb1 = putPicture(std::string(kOsdItem) + "1/thumb_b.png", "thumbnail one");
    const std::string logo6 = putPicture(std::string(kOsdItem) + "6/logo.png", "logo six");
    zelvotest::writeFile(bkgWorking(0) + "/picture.jpg", "background zero");
    // One slot for each way a picture can be kept: thumbnails for both subtitles, an own file for
    // logo 6, a library entry for logo 7, a working folder for background 0 and no picture for
    // background 1.
    ASSERT_TRUE(load(canvasSections({subtitle(0, "Hello", thumb0), subtitle(1, "\xC4\xE3\xBA\xC3", thumb1),
                                     logo(6, logo6, 0), logo(7, "", 1), background(0, 0, 0, "\xE8\x83\x8C\xE6\x99\xAF"),
                                     background(1, 0, 1)})));
    ASSERT_EQ(group().setOsdName(6, "\xC4\xE3\xBA\xC3"), 1);  // a GB2312 logo name
    const std::vector<COGOsdInfo> osdBefore = group().getOsdList(false);
    const std::vector<SOGImageInfo> backgroundsBefore = group().getBackgroundList(false);
    EXPECT_EQ(osdBefore[1].textParam.content, "\xC4\xE3\xBA\xC3");
    EXPECT_EQ(int16_t(osdBefore[0].displayX), -10);

    // dump() throws on a string that is not UTF-8, so it also shows that the GB2312 logo name was
    // converted before it reached the document. The reload parses this text again and uses no
    // object kept in memory.
    const std::string text = save(side).dump();
    const Json info = Json::parse(text);
    EXPECT_EQ(info["og_osd"][0]["textParam"]["content"], CBaseStoreParam::stringToText("Hello"));
    EXPECT_EQ(info["og_imageInfo"]["imageInfo"][0]["image_name"], "\xE8\x83\x8C\xE6\x99\xAF");
    EXPECT_EQ(info["og_logo_info"][0]["og_logo_name"], "\xE4\xBD\xA0\xE5\xA5\xBD") << "as UTF-8, as a background's";
    EXPECT_EQ(zelvotest::readFile(side + "/osd/id0/thumb_a.png"), "thumbnail zero");
    EXPECT_EQ(zelvotest::readFile(side + "/osd/id1/thumb_b.png"), "thumbnail one");
    EXPECT_EQ(zelvotest::readFile(side + "/logo/id6/logo.png"), "logo six");
    EXPECT_EQ(zelvotest::readFile(side + "/bkg/imageId0/picture.jpg"), "background zero");
    EXPECT_FALSE(zelvo::isDirectory(side + "/logo/id7")) << "a library logo has no folder of its own";
    EXPECT_FALSE(zelvo::isDirectory(side + "/bkg/imageId1")) << "a solid colour has no picture";

    // The next start: the working folders are gone and the group is loaded anew.
    zelvo::removeDir(root.at("/data/local/masterControl/osd"));
    // With the working folders gone, the pictures found after the reload can only come from the
    // side folder.
    zelvo::removeDir(CConfigure().getTmpDir() + "/videoProcessor/bkg");
    helper->deleteAllOutputGroups();
    Json document = {{"outputGroupInfo", Json::parse(text)}};
    ASSERT_TRUE(CStoreOutputGroupParam(1, side).loadParam(document));
    EXPECT_EQ(group().getOsdList(false), osdBefore);
    EXPECT_EQ(group().getBackgroundList(false), backgroundsBefore);
    EXPECT_EQ(group().getImageMasterSwitch(), 1);
    EXPECT_EQ(zelvotest::readFile(root.at(thumb0)), "thumbnail zero");
    EXPECT_EQ(zelvotest::readFile(root.at(thumb1)), "thumbnail one");
    EXPECT_EQ(zelvotest::readFile(root.at(logo6)), "logo six");
    EXPECT_EQ(zelvotest::readFile(bkgWorking(0) + "/picture.jpg"), "background zero");
}

TEST_F(SideRecords, SlotsWhoseFolderIsMissingOrForeign) {
    zelvotest::writeFile(root.at("/data/local/elsewhere/x.png"), "not an OSD picture");
    // Subtitle 0 and logo 6 name files in OSD item folders that were not made, and background 0
    // has no working folder. Subtitle 1 names a file that exists but lies outside the OSD items.
    // Logo 7 and background 1 need no folder.
    ASSERT_TRUE(load(canvasSections({subtitle(0, "gone", std::string(kOsdItem) + "0/thumb.png"),
                                     subtitle(1, "foreign", "/data/local/elsewhere/x.png"),
                                     logo(6, std::string(kOsdItem) + "6/logo.png", 0), logo(7, "", 1),
                                     background(0, 0, 0), background(1, 0, 2)})));
    SOGImageInfo named;
    ASSERT_EQ(group().getBackground(2, named), 1);
    named.name = "\xFF\xFE";  // no GB2312 text
    group().updateBackground(2, named);

    LogCapture log;
    Json info = save(side);
    std::vector<int> subtitles, logos, backgrounds;
    for (auto& o : info["og_osd"]) subtitles.push_back(o["id"]);
    for (auto& o : info["og_logo_info"]) logos.push_back(o["og_logo_id"]);
    for (auto& o : info["og_imageInfo"]["imageInfo"]) backgrounds.push_back(o["image_id"]);
    // A lost picture takes its slot out of the document; a foreign one keeps the slot and loses
    // only the copy.
    EXPECT_EQ(subtitles, (std::vector<int>{1, 2, 3, 4, 5})) << "the subtitle without its folder is left out";
    EXPECT_EQ(logos, (std::vector<int>{7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(backgrounds, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(log.contains("SaveOGOsdInfo: /data/local/masterControl/osd/outputGroup1/id0 not exist, delete osd 0 param!"));
    EXPECT_TRUE(log.contains("SaveOGLogoInfo: /data/local/masterControl/osd/outputGroup1/id6 not exist, delete osd 6 param!"));
    EXPECT_TRUE(log.contains("SaveOGOsdInfo: /data/local/elsewhere is no OSD item folder: osd 1 written without it"));
    EXPECT_FALSE(log.contains("imageId0")) << "a background left out says nothing";
    EXPECT_FALSE(zelvo::isDirectory(side + "/osd"));
    // Background 0 was left out, so index 1 holds id 2, the one renamed above.
    EXPECT_EQ(info["og_imageInfo"]["imageInfo"][1]["image_name"], "") << "a name that does not convert";

    // A package naming a folder outside the OSD items gets no folder replaced.
    zelvotest::writeFile(side + "/osd/id1/x.png", "from the package");
    helper->deleteAllOutputGroups();
    ASSERT_TRUE(load(info, side));
    EXPECT_EQ(zelvotest::readFile(root.at("/data/local/elsewhere/x.png")), "not an OSD picture");
    EXPECT_EQ(group().getOsdList(false).size(), 18u) << "slots the package lacks come back empty";
}

TEST_F(SideRecords, TheQuickFileGoesIntoThePackageAndComesBack) {
    const std::string data(300, 'q');
    writeQuickFile(data);
    Json info = save(side);
    // The section is null even with a file present; the data travels through the folder alone.
    EXPECT_TRUE(info["quickfile"].is_null());
    EXPECT_EQ(zelvotest::readFile(side + "/quickfile/id1/complexLayout.bin"), data);

    // The next start: nothing registered, the temporary directory empty.
    deleteQuickFile(1);
    // Together with the dropped table entry this clears both places the quick file lives in, so
    // the load has to bring it back from the package.
    zelvo::removeDir(CConfigure().getTmpDir());
    helper->deleteAllOutputGroups();
    ASSERT_TRUE(load(info, side));
    const auto file = getQuickFile(1);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getPath(), getQuickFilePath(1));
    EXPECT_EQ(zelvotest::readFile(getQuickFilePath(1)), data);
    // The restored entry's info is zero but for index 1; the 0x5A that the request carried is not
    // in it.
    CQuickFile::Info expected{};
    expected[1] = 1;
    EXPECT_EQ(file->getInfo(), expected);
}

TEST_F(SideRecords, APackageWithoutTheQuickFileFolderLeavesNoQuickFile) {
    writeQuickFile("old layout");
    // A document that fails to read changes neither the file nor the table.
    const auto before = getQuickFile(1);
    // og_osd is an object here where the reader wants a list, which raises 305. Comparing the
    // pointers afterwards shows that the table still holds the very same entry, not an equal one.
    EXPECT_EQ(typeErrorId([&] { load(Json{{"og_osd", {{"a", 1}}}}, side); }), 305);
    EXPECT_EQ(getQuickFile(1), before);
    EXPECT_EQ(zelvotest::readFile(getQuickFilePath(1)), "old layout");

    LogCapture log;
    // A load that succeeds makes the group match the package: with no quick-file folder there, the
    // old file, its folder and its table entry go.
    ASSERT_TRUE(load(canvasSections(), side));
    EXPECT_EQ(getQuickFile(1), nullptr);
    EXPECT_FALSE(zelvo::isDirectory(zelvo::getParentPath(getQuickFilePath(1))));
    EXPECT_TRUE(log.contains("LoadOGQuickFile no exist " + side + "/quickfile/id1 folder!"));

    // A folder without the file: the same, with its own line.
    zelvotest::writeFile(side + "/quickfile/id1/other.bin", "x");
    writeQuickFile("old layout");
    ASSERT_TRUE(load(canvasSections(), side));
    EXPECT_EQ(getQuickFile(1), nullptr);
    EXPECT_TRUE(log.contains("LoadOGQuickFile no exist " + getQuickFilePath(1) + " file"));
}

// Pictures are copied into a package only within the copied files' budget:
// one that grew past its room after it was counted (another program wrote
// the folder) leaves its slot out, logged, and the package is still made;
// a folder within its counted bytes always goes.
TEST_F(SideRecords, APictureThatGrewPastTheCopiedFilesBudgetIsLeftOutOfThePackage) {
    const std::string thumb0 = putPicture(std::string(kOsdItem) + "0/thumb_a.png", std::string(1000, 't'));
    zelvotest::writeFile(bkgWorking(2) + "/picture.jpg", std::string(3000, 'b'));
    ASSERT_TRUE(load(canvasSections({subtitle(0, "Hello", thumb0), background(2, 0, 0)})));
    // The room is set 4000 bytes above the present figure, which the thumbnail and the background
    // fill exactly: 1000 + 3000.
    storagebudget::setLimits({0, storagebudget::filesBytes() + 4000});
    Json info = save(side);
    EXPECT_EQ(zelvotest::readFile(side + "/bkg/imageId2/picture.jpg"), std::string(3000, 'b'));
    EXPECT_EQ(info["og_osd"][0]["id"], 0);

    // The background grows past the room: its slot is left out, the rest goes.
    zelvotest::writeFile(bkgWorking(2) + "/picture.jpg", std::string(4000, 'b'));
    // Removes the first save's copies, or the background folder checked below would still be there
    // from that run.
    zelvo::removeDir(side);
    LogCapture log;
    info = save(side);
    // The limits are shared state, so they are reset before the checks rather than left for later
    // tests.
    storagebudget::setLimits({});
    EXPECT_TRUE(log.contains("the copied files would hold")) << log.text();
    EXPECT_FALSE(zelvo::isDirectory(side + "/bkg/imageId2"));
    for (const Json& b : info["og_imageInfo"]["imageInfo"]) EXPECT_NE(b["image_id"], 2);
    EXPECT_EQ(zelvotest::readFile(side + "/osd/id0/thumb_a.png"), std::string(1000, 't'));
}
