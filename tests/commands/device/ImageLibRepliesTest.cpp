// The image-library application's reply texts read into the model: what each
// reply keeps, whether it counts as an answer, and texts that are broken,
// mistyped or point outside the library, which change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "commands/device/ImageLibCommands.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CImageLibInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestSupport.h"

namespace {

// Hands out a reference to the library data inside the singleton's model, not a copy. What a check
// reads is therefore the same object that readImageLibReply changes, and the tests hold the model
// lock while they use it.
CImageLibInfo& libInfo() { return CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo(); }

// Splices data in as raw JSON, so the caller supplies any quotes itself: passing "text" with its
// quotes makes data a string, and passing braces makes it an object. The command type is fixed
// here; cases that need another one, or a broken text, write the whole reply out.
std::string reply(const std::string& subCommand, const std::string& data) {
    return R"({"commandType":"ImageLib","subCommand":")" + subCommand + R"(","data":)" + data + "}";
}

// A library holding image 1 with remark "old".
void oneImage() {
    SImageLibImageInfo info;
    info.record.imageId = 1;
    // Copies three characters and no terminator, which is why the check that reads this remark
    // back compares exactly three bytes.
    std::memcpy(info.record.remark, "old", 3);
    libInfo().addImageLibImageInfo(1, info);
}

// One row of the table. The loop calls before and check with the model lock held, so they may
// touch the library directly but must not wait for another thread that needs the lock. Either may
// be nullptr, which leaves the std::function empty, and it is then skipped.
struct Case {
    const char* name;
    std::function<void()> before;
    std::string text;
    // True when the reply has to raise the answer count by exactly one, false when the count has
    // to stay as it was. A reply may change the library without being counted, as the operation
    // and export cases do.
    bool counted;
    std::function<void()> check;
};

class ImageLibReplies : public testing::Test {
protected:
    void SetUp() override {
        zelvo::ModelLock lock(zelvo::modelMutex());
        libInfo().initImageLibInfo();
    }
    // Replies that start a library refresh post it as a job, which asks an
    // application that is not there: it ends here instead of running into
    // the next case's library.
    void TearDown() override { zelvotest::endBackgroundJobs(); }
    // As a member it is destroyed after TearDown has run, so it is still there while the
    // background jobs are being ended.
    zelvotest::TempRoot root;
};

}  // namespace

// Table test in which the library is reset before each row, so a row depends neither on its
// position nor on what an earlier reply stored. Add a row with its own before function if it needs
// data in the library.
TEST_F(ImageLibReplies, EachReplyKeepsWhatItCarriesAndCountsWhenItShould) {
    // Used both to build the reply and to check the stored path. The lambda captures it by
    // reference, which is fine because the table is run inside this function.
    const std::string dir = "/data/local/imageLibrary/origin";
    const Case cases[] = {
        {"library without total capacity", nullptr,
         reply("res_imageLib", R"({"originImageDirPath":")" + dir +
                                   R"(","thumbnailImageDirPath":"/data/local/imageLibrary/thumb",)"
                                   R"("usedStorageCapacity":5,"originImageCount":2,"imageIdList":[4,3]})"),
         true,
         [&] {
             uint64_t total = 0, used = 0;
             libInfo().setImageLibReady(1);
             libInfo().getImageLibStorageCapacity(total, used);
             // The reply gives no total, so this is the default, 1024 * 1024 * 1024. The used
             // capacity below does come from the reply.
             EXPECT_EQ(total, 1073741824u);
             EXPECT_EQ(used, 5u);
             EXPECT_EQ(libInfo().getOriginImageDirPath(), dir);
             // The ids keep the order of the reply, 4 before 3; they are not sorted.
             EXPECT_EQ(libInfo().getImageLibImageIdList(), (std::vector<uint32_t>{4, 3}));
             EXPECT_TRUE(libInfo().isImageLibUpdating());
         }},
        {"capacity of the wrong type takes the default", nullptr,
         reply("res_imageLib", R"({"totalStorageCapacity":"big","imageIdList":["a",7,-1.5]})"), true,
         [] {
             uint64_t total = 0, used = 0;
             libInfo().setImageLibReady(1);
             libInfo().getImageLibStorageCapacity(total, used);
             EXPECT_EQ(total, 1073741824u);
             // The text "a" and the negative fraction -1.5 are dropped one by one, while 7 is
             // kept: a bad entry does not spoil the rest of the list.
             EXPECT_EQ(libInfo().getImageLibImageIdList(), (std::vector<uint32_t>{7}));
         }},
        {"directories outside the library are not kept", nullptr,
         reply("res_imageLib", R"({"originImageDirPath":"/data/local/imageLibrary/../../etc",)"
                               R"("thumbnailImageDirPath":"/data/local/imageLibraryX","imageIdList":[]})"),
         true,
         [] {
             // The first path starts inside the library but climbs out through "..", and the
             // second only shares the beginning of the directory's name. A plain prefix comparison
             // would accept both.
             EXPECT_EQ(libInfo().getOriginImageDirPath(), "");
             EXPECT_EQ(libInfo().getThumbnailImageDirPath(), "");
         }},
        {"id list that is no array", nullptr, reply("res_imageLib", R"({"imageIdList":{}})"), false,
         [] { EXPECT_FALSE(libInfo().isImageLibUpdating()); }},
        {"image info for a known id leaves its record", oneImage,
         reply("res_imageInfo", R"({"imageCount":2,"imageInfoList":[{"imageId":1,"remarks":"new"},)"
                                R"({"imageId":2,"width":1920,"imageShowName":"\u56fe\u7247","remarks":")" + std::string(40, 'r') +
                                    R"(","imageFileName":"b.png"},{"imageId":3,"imageFileName":"../x.png"},5]})"),
         true,
         [] {
             SImageLibImageInfo one, two, three;
             ASSERT_TRUE(libInfo().getImageLibImageInfo(1, one));
             // The reply carries the remark "new" for image 1, yet the record already in the
             // library wins. Image 2 is not known before, so its values are taken from the reply.
             EXPECT_EQ(std::string(reinterpret_cast<char*>(one.record.remark), 3), "old");
             ASSERT_TRUE(libInfo().getImageLibImageInfo(2, two));
             EXPECT_EQ(two.record.width, 1920);
             // Forty characters are sent, and the first 32 have to arrive without a terminator
             // among them.
             EXPECT_EQ(std::string(reinterpret_cast<char*>(two.record.remark), 32), std::string(32, 'r'));
             // The name a host gave in GB2312, which the library keeps in UTF-8.
             EXPECT_EQ(std::string(reinterpret_cast<char*>(two.record.showName), 5), "\xCD\xBC\xC6\xAC" + std::string(1, '\0'));
             EXPECT_EQ(two.fileName, "b.png");
             ASSERT_TRUE(libInfo().getImageLibImageInfo(3, three));
             // A file name with "../" is left empty, but the image entry itself is still added.
             // The bare 5 that ends the list is no object and does not stop the reply from
             // counting.
             EXPECT_EQ(three.fileName, "");
         }},
        {"thumbnail kinds by name", oneImage,
         reply("res_imageThumbnail",
               R"({"thumbnailInfoList":[{"imageId":1,"thumbnailFileNameList":["a_medium_large.png","b_medium.png",)"
               R"("tiny",7,"../c_large.png"]},{"imageId":9,"thumbnailFileNameList":["x_large"]},{"imageId":1}]})"),
         true,
         [] {
             // This name contains both "medium" and "large" and lands in kind 0, so "large" takes
             // precedence. "medium" alone gives kind 1, and a name with neither gives kind 2. The
             // later "../c_large.png" would also be kind 0 but does not replace it.
             EXPECT_EQ(libInfo().getImageLibThumbnailName(1, 0), "a_medium_large.png");
             EXPECT_EQ(libInfo().getImageLibThumbnailName(1, 1), "b_medium.png");
             EXPECT_EQ(libInfo().getImageLibThumbnailName(1, 2), "tiny");
             // Image 9 is not in the library, which holds image 1 alone, so its thumbnail name is
             // not kept. The last entry, image 1 without a name list, leaves the names above in
             // place.
             EXPECT_EQ(libInfo().getImageLibThumbnailName(9, 0), "");
         }},
        {"usage entries once each", nullptr,
         reply("res_usageInfo", R"({"usageInfoList":[{"imageId":1,"usage":"logo","usageKey":2},)"
                                R"({"imageId":1,"usage":"logo","usageKey":2},"x"]})"),
         true, [] { EXPECT_EQ(libInfo().getImageLibUsageInfos().size(), 1u); }},
        {"added and refused images", nullptr,
         reply("res_addImageList", R"({"successImageList":[{"imageId":8,"imageName":"a.png"}],)"
                                   R"("failureImageList":[{"reason":4,"imageName":"b.png"},{"reason":0,"imageName":"c.png"},)"
                                   R"({"reason":7,"imageName":"d.png"},{"reason":3,"imageName":"e.png"},{"reason":"2","imageName":"f.png"}]})"),
         true,
         [] {
             // What comes back is a result code rather than the image's id: 0 for the added a.png,
             // although its id is 8.
             EXPECT_EQ(libInfo().getImageLibImportedImageId("a.png"), 0u);
             // Reason 4 is translated to 12, while reason 3 further down stays 3, so the codes of
             // the reply cannot be compared with the stored ones directly.
             EXPECT_EQ(libInfo().getImageLibImportedImageId("b.png"), 12u);
             // Reasons 0 and 7 have no translation and give 0xFFFF. A name that was never recorded
             // reads the same, as the case without a failure list shows.
             EXPECT_EQ(libInfo().getImageLibImportedImageId("c.png"), 0xFFFFu);
             EXPECT_EQ(libInfo().getImageLibImportedImageId("d.png"), 0xFFFFu);
             EXPECT_EQ(libInfo().getImageLibImportedImageId("e.png"), 3u);
             EXPECT_EQ(libInfo().getImageLibImportedImageId("f.png"), 0xFFFFu);  // a text is no reason
             // The id of the added image joins the list at once, without waiting for the refresh
             // that the reply also starts.
             EXPECT_EQ(libInfo().getImageLibImageIdList(), (std::vector<uint32_t>{8}));
             EXPECT_TRUE(libInfo().isImageLibUpdating());
         }},
        {"add reply without its failure list", nullptr,
         reply("res_addImageList", R"({"successImageList":[{"imageId":8,"imageName":"a.png"}]})"), false,
         [] { EXPECT_EQ(libInfo().getImageLibImportedImageId("a.png"), 0xFFFFu); }},
        {"operation without result counts as success", nullptr,
         reply("res_imageOperation", R"({"operationSubCommand":"del_image","imageId":3})"), false,
         [] { EXPECT_TRUE(libInfo().isImageLibUpdating()); }},
        {"failed operation", nullptr,
         reply("res_imageOperation", R"({"operationSubCommand":"del_image","imageId":3,"operationResult":1})"), false,
         [] { EXPECT_FALSE(libInfo().isImageLibUpdating()); }},
        {"export without data fails", nullptr, R"({"commandType":"ImageLib","subCommand":"res_exportImgLib"})", false,
         [] { EXPECT_EQ(libInfo().getImageLibExportResult(), 0u); }},
        {"export done", nullptr,
         reply("res_exportImgLib",
               R"({"imgLibFilePath":"/data/local/imageLibrary/imageLibrary.zip","operationResult":1})"),
         false,
         [] {
             EXPECT_EQ(libInfo().getImageLibExportResult(), 1u);
             EXPECT_EQ(libInfo().getImageLibExportFilePath(), "/data/local/imageLibrary/imageLibrary.zip");
         }},
        {"export to a path outside the library fails", nullptr,
         reply("res_exportImgLib", R"({"imgLibFilePath":"/etc/passwd","operationResult":1})"), false,
         [] {
             // The reply reports result 1, but the refused path turns the stored result into 0 as
             // well, so a success is not left standing without a file.
             EXPECT_EQ(libInfo().getImageLibExportResult(), 0u);
             EXPECT_EQ(libInfo().getImageLibExportFilePath(), "");
         }},
        {"library import", nullptr,
         reply("res_importImgLib", R"({"operationResult":1,"backupType":2,"idMapList":[{"srcImgId":1,"destImgId":5}]})"),
         false,
         [] {
             EXPECT_EQ(libInfo().getImageLibImportIdMap().backupType, 2u);
             ASSERT_EQ(libInfo().getImageLibImportIdMap().pairs.size(), 1u);
             EXPECT_EQ(libInfo().getImageLibImportIdMap().pairs[0].second, 5u);
             EXPECT_TRUE(libInfo().isImageLibUpdating());
         }},
        {"library import lacking a key", nullptr,
         reply("res_importImgLib", R"({"operationResult":1,"idMapList":[]})"), false,
         [] { EXPECT_FALSE(libInfo().isImageLibUpdating()); }},
        {"unknown reply", nullptr, reply("res_other", R"({"imageIdList":[1]})"), false,
         [] { EXPECT_TRUE(libInfo().getImageLibImageIdList().empty()); }},
        {"no valid JSON", nullptr, R"({"commandType":"ImageLib","subCommand":"res_imageLib","data":{)", false, nullptr},
        {"root that is no object", nullptr, R"([1,2,3])", false, nullptr},
        {"null root", nullptr, "null", false, nullptr},
        {"other command type", nullptr, R"({"commandType":"Other","subCommand":"res_imageLib","data":{"imageIdList":[]}})",
         false, nullptr},
        {"command type of the wrong type", nullptr,
         R"({"commandType":1,"subCommand":"res_imageLib","data":{"imageIdList":[]}})", false, nullptr},
        {"data that is no object", nullptr, reply("res_imageInfo", R"("text")"), false, nullptr},
        {"empty text", nullptr, "", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvo::ModelLock lock(zelvo::modelMutex());
        libInfo().initImageLibInfo();
        if (c.before) c.before();
        // Read after the reset and the preparation, so the difference below is due to the reply
        // alone.
        const uint8_t before = libInfo().getImageLibAnswerCount();
        readImageLibReply(c.text);
        EXPECT_EQ(libInfo().getImageLibAnswerCount(), before + (c.counted ? 1 : 0));
        // Rows without a check are texts that merely have to be survived and not counted.
        if (c.check) c.check();
    }
}

TEST_F(ImageLibReplies, ExportRepliesAreIgnoredOnceTheExportIsDone) {
    zelvotest::LogCapture log;
    zelvo::ModelLock lock(zelvo::modelMutex());
    // No data means a failed export. The result stays 0, so the export does not yet count as done
    // and later replies would still be read.
    readImageLibReply(R"({"commandType":"ImageLib","subCommand":"res_exportImgLib"})");
    EXPECT_TRUE(log.contains("export image library failed"));
    // Set by hand to stand for a finished export; from here on another export reply must change
    // nothing.
    libInfo().setImageLibExportResult(1);
    readImageLibReply(reply("res_exportImgLib", R"({"operationResult":255})"));
    EXPECT_EQ(libInfo().getImageLibExportResult(), 1u);
    // The capture has been open since the start of the test, so this covers both replies.
    EXPECT_FALSE(log.contains("export image library executing"));
}
