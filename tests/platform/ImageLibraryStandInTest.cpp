// The image-library application's stand-in: its answers to the service's
// requests, its frames, and a fresh PC data root on which the service starts
// it, is read by it and loads its parameters without waiting for the
// fallback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/ImageLibraryStandIn.h"
#include "tests/support/SampleInputs.h"
#include "tests/support/TestSupport.h"

using platform::ImageLibraryStandIn;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Requests go straight to replyTo(), with no process or socket between. A null data argument
// leaves the "data" key out altogether, and an empty reply, which means the command is not
// answered, becomes a null Json because parsing an empty string would throw.
Json ask(ImageLibraryStandIn& lib, const std::string& sub, const Json& data = nullptr) {
    Json request{{"commandType", "ImageLib"}, {"subCommand", sub}};
    if (!data.is_null()) request["data"] = data;
    const std::string reply = lib.replyTo(request.dump());
    return reply.empty() ? Json() : Json::parse(reply);
}

}  // namespace

TEST(ImageLibraryStandIn, AnswersTheQueriesForAnEmptyLibraryAndOnlyThose) {
    zelvotest::TempRoot root;
    ImageLibraryStandIn standIn;
    const Json lib = ask(standIn, "query_imageLib");
    EXPECT_EQ(lib["commandType"], "ImageLib");
    EXPECT_EQ(lib["subCommand"], "res_imageLib");
    EXPECT_EQ(lib["data"]["imageIdList"], Json::array());
    EXPECT_EQ(lib["data"]["originImageCount"], 0);
    // The answer carries the constant path itself, without the temporary root that root.at() puts
    // in front of it in the tests below.
    EXPECT_EQ(lib["data"]["originImageDirPath"], ImageLibraryStandIn::kOriginImageDir);
    EXPECT_FALSE(lib["data"].contains("totalStorageCapacity")) << "the service's default applies";

    // An id the library does not know is no error: the answer still comes, with an empty list.
    const Json info = ask(standIn, "query_imageInfo", {{"imageIdList", {1}}});
    EXPECT_EQ(info["subCommand"], "res_imageInfo");
    EXPECT_EQ(info["data"]["imageInfoList"], Json::array());
    const Json thumbs = ask(standIn, "query_imageThumbnail", {{"imageIdList", Json::array()}});
    EXPECT_EQ(thumbs["subCommand"], "res_imageThumbnail");
    EXPECT_EQ(thumbs["data"]["thumbnailInfoList"], Json::array());

    // The five inputs fail at different depths: a command without its data, a subCommand that is
    // not a string, JSON that is not an object, text that is not JSON, and nothing at all. Each
    // must give an empty reply and must not throw.
    for (const char* other : {R"({"commandType":"ImageLib","subCommand":"mod_imageShowName"})",
                              R"({"commandType":"ImageLib","subCommand":7})", "[1]", "not json", ""})
        EXPECT_EQ(standIn.replyTo(other), "") << other;
}

// Pictures added are decoded, get thumbnails, are listed and survive a new
// stand-in on the same root; files it cannot decode are refused with reason 1
// and removed; deleting and clearing remove the files.
// A new picture shows its file's name; an empty name a host gives is kept
// empty across a restart. An index of the older form, which held "" for a
// picture no host had named, still shows that picture's file name.
TEST(ImageLibraryStandIn, AnEmptyShowNameIsKeptAsGiven) {
    zelvotest::TempRoot root;
    const std::string origin = root.at(ImageLibraryStandIn::kOriginImageDir);
    std::filesystem::create_directories(origin);
    for (const char* name : {"a.jpg", "b.jpg"})
        ASSERT_TRUE(zelvotest::writeJpegFile(origin + "/" + name, 16, 16, std::vector<uint8_t>(16 * 16 * 3, 9)));
    uint32_t a = 0, b = 0;
    {
        ImageLibraryStandIn standIn;
        const Json added = ask(standIn, "add_newImageList", {{"imageNameList", {"a.jpg", "b.jpg"}}});
        ASSERT_EQ(added["data"]["successImageList"].size(), 2u) << added.dump();
        a = added["data"]["successImageList"][0]["imageId"];
        b = added["data"]["successImageList"][1]["imageId"];
        // Just the first picture is renamed. The second keeps its default, so the check after the
        // restart can tell an empty name given by a host from a name never given.
        ask(standIn, "mod_imageShowName", {{"imageId", a}, {"showName", ""}});
    }
    // The names are keyed by id, so the checks do not depend on the order in which the pictures
    // are listed, and a missing picture shows up as a missing key.
    auto shown = [&](ImageLibraryStandIn& lib) {
        std::map<uint32_t, std::string> names;
        const Json info = ask(lib, "query_imageInfo", {{"imageIdList", {a, b}}});
        for (const Json& i : info["data"]["imageInfoList"])
            names[i["imageId"]] = i["imageShowName"];
        return names;
    };
    ImageLibraryStandIn again;
    EXPECT_EQ(shown(again), (std::map<uint32_t, std::string>{{a, ""}, {b, "b.jpg"}}));

    const std::string index = root.at(ImageLibraryStandIn::kIndexFile);
    zelvotest::writeFile(index, Json{{"images", {{{"imageId", a}, {"imageFileName", "a.jpg"}, {"showName", ""}},
                                                 {{"imageId", b}, {"imageFileName", "b.jpg"}, {"showName", "named"}}}}}
                                    .dump());
    ImageLibraryStandIn older;
    EXPECT_EQ(shown(older), (std::map<uint32_t, std::string>{{a, "a.jpg"}, {b, "named"}}));
}

TEST(ImageLibraryStandIn, KeepsThePicturesAddedToItAcrossRestarts) {
    zelvotest::TempRoot root;
    const std::string origin = root.at(ImageLibraryStandIn::kOriginImageDir);
    const std::string thumbs = root.at(ImageLibraryStandIn::kThumbnailDir);
    std::filesystem::create_directories(origin);
    // Width and height differ on purpose in effect: the 64 and 32 checked after the restart would
    // expose a swap, which a square picture would hide.
    ASSERT_TRUE(zelvotest::writeJpegFile(origin + "/a.jpg", 64, 32, std::vector<uint8_t>(64 * 32 * 3, 200)));
    zelvotest::writeFile(origin + "/broken.jpg", "no picture");
    uint32_t id = 0;
    {
        ImageLibraryStandIn standIn;
        // One name can be decoded, one is a text file and one points out of the origin directory.
        // The answer splits them into one success and two failures, both with reason 1, so a bad
        // name does not stop the others from being added.
        const Json added = ask(standIn, "add_newImageList", {{"imageNameList", {"a.jpg", "broken.jpg", "../x"}}});
        EXPECT_EQ(added["subCommand"], "res_addImageList");
        ASSERT_EQ(added["data"]["successImageList"].size(), 1u) << added.dump();
        EXPECT_EQ(added["data"]["successImageList"][0]["imageName"], "a.jpg");
        id = added["data"]["successImageList"][0]["imageId"];
        const Json failed = added["data"]["failureImageList"];
        ASSERT_EQ(failed.size(), 2u);
        for (const Json& f : failed) EXPECT_EQ(f["reason"], 1) << f.dump();
        EXPECT_FALSE(std::filesystem::exists(origin + "/broken.jpg")) << "a refused file is not kept";
        // A host's show name and remark are kept with the picture, unanswered.
        EXPECT_EQ(standIn.replyTo(Json{{"commandType", "ImageLib"},
                                       {"subCommand", "mod_imageShowName"},
                                       {"data", {{"imageId", id}, {"showName", "shown"}}}}
                                      .dump()),
                  "");
        ask(standIn, "mod_imageRemarks", {{"imageId", id}, {"remarks", "a remark"}});
        // No picture has this id, so the remark has nowhere to go. The query after the restart
        // asks for the same id and must get a single entry, which shows that no picture was
        // created by the remark.
        ask(standIn, "mod_imageRemarks", {{"imageId", id + 7}, {"remarks", "none"}});
    }
    ImageLibraryStandIn again;
    const Json lib = ask(again, "query_imageLib");
    EXPECT_EQ(lib["data"]["imageIdList"], Json::array({id}));
    EXPECT_EQ(lib["data"]["originImageCount"], 1);
    const Json info = ask(again, "query_imageInfo", {{"imageIdList", {id, id + 7}}});
    ASSERT_EQ(info["data"]["imageInfoList"].size(), 1u);
    EXPECT_EQ(info["data"]["imageInfoList"][0]["width"], 64);
    EXPECT_EQ(info["data"]["imageInfoList"][0]["height"], 32);
    EXPECT_EQ(info["data"]["imageInfoList"][0]["imageFileName"], "a.jpg");
    EXPECT_EQ(info["data"]["imageInfoList"][0]["imageShowName"], "shown");
    EXPECT_EQ(info["data"]["imageInfoList"][0]["remarks"], "a remark");
    const Json th = ask(again, "query_imageThumbnail", {{"imageIdList", {id}}});
    ASSERT_EQ(th["data"]["thumbnailInfoList"].size(), 1u);
    const Json names = th["data"]["thumbnailInfoList"][0]["thumbnailFileNameList"];
    // One picture has three thumbnail files. Their names are relative to the thumbnail directory,
    // hence the prefix when they are read.
    ASSERT_EQ(names.size(), 3u);
    for (const Json& n : names) {
        const std::string file = zelvotest::readFile(thumbs + "/" + n.get<std::string>());
        // The size is asserted first because the next checks index the string. Their casts to
        // uint8_t are needed where char is signed: 0xFF would otherwise compare as -1.
        ASSERT_GT(file.size(), 3u) << n;
        EXPECT_EQ(uint8_t(file[0]), 0xFF) << "a JPEG thumbnail";
        EXPECT_EQ(uint8_t(file[1]), 0xD8);
    }

    const Json deleted = ask(again, "del_image", {{"imageId", id}});
    EXPECT_EQ(deleted["subCommand"], "res_imageOperation");
    EXPECT_EQ(deleted["data"]["operationResult"], 0);
    EXPECT_FALSE(std::filesystem::exists(origin + "/a.jpg"));
    // Deleting is not idempotent in its result: the first call gives 0, the second 1. Clearing an
    // already empty library, in contrast, succeeds with 0.
    EXPECT_EQ(ask(again, "del_image", {{"imageId", id}})["data"]["operationResult"], 1) << "gone already";
    EXPECT_EQ(ask(again, "clear_imageLibrary")["data"]["operationResult"], 0);
    EXPECT_EQ(ask(again, "query_imageLib")["data"]["imageIdList"],
              Json::array());
}

TEST(ImageLibraryStandIn, FramesAreHostCommandsWithLengthAndChecksum) {
    const auto reg = ImageLibraryStandIn::registrationFrame();
    ASSERT_EQ(reg.size(), 21u);
    EXPECT_EQ(reg[0], 0x82);
    EXPECT_EQ(reg[1], 0x00);
    EXPECT_EQ(reg[3], 21);
    EXPECT_EQ(reg[16], 15);
    EXPECT_EQ(reg[20], 0) << "no active uploads";

    const auto reply = ImageLibraryStandIn::replyFrame("{}");
    ASSERT_EQ(reply.size(), 18u);
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[1], 0x01);
    EXPECT_EQ(reply[2], 0x00);
    // The length counts the whole frame, low byte first: 16 bytes in front of the text plus the 2
    // of "{}" make 18.
    EXPECT_EQ(reply[3] | reply[4] << 8, 18);
    uint8_t sum = 0;
    // Byte 11 holds the checksum, so it counts as 0 in the sum, which wraps at 256. The stored
    // value is the low seven bits with the top bit set: a sum of 0x25 would be stored as 0xA5.
    for (size_t i = 0; i < reply.size(); ++i) sum = static_cast<uint8_t>(sum + (i == 11 ? 0 : reply[i]));
    EXPECT_EQ(reply[11], (sum & 0x7f) | 0x80);
}

TEST(ImageLibraryStandIn, AFreshPcRootIsReadByTheStandInAndLoadsWithoutTheFallback) {
    zelvotest::TempRoot root;
    // This test runs the service as a process of its own, on an empty root and a free UDP port,
    // and judges it by its printed output alone.
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(zelvo.waitForOutput("CHostToArmFrame008200: start update imageLib!")) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("CImageLibOpHandle updateImageLib run!")) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready")) << zelvo.output();
    std::smatch m;
    // The output is copied into a named string because the match results point into the text
    // searched; a temporary would be gone before m[1] is read.
    const std::string out = zelvo.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("nSecond = (\\d+)\\.")));
    // The number the service prints in "nSecond = N." must stay below 8. The check after it rules
    // out the other way to get this far, with the library jobs reported as not available.
    EXPECT_LT(std::stoi(m[1]), 8) << "the library was ready before the fallback";
    EXPECT_EQ(out.find("image-library jobs are not available, operation=updateImageLib"), std::string::npos);
    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(), 0);
}
