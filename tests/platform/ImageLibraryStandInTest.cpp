// The image-library application's stand-in: its answers to the service's
// requests, its frames, and a fresh PC data root on which the service starts
// it, is read by it and loads its parameters without waiting for the
// fallback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/ImageLibraryStandIn.h"
#include "tests/support/TestSupport.h"

using platform::ImageLibraryStandIn;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(ImageLibraryStandIn, AnswersTheQueriesForAnEmptyLibraryAndOnlyThose) {
    const Json lib = Json::parse(ImageLibraryStandIn::replyTo(R"({"commandType":"ImageLib","subCommand":"query_imageLib"})"));
    EXPECT_EQ(lib["commandType"], "ImageLib");
    EXPECT_EQ(lib["subCommand"], "res_imageLib");
    EXPECT_EQ(lib["data"]["imageIdList"], Json::array());
    EXPECT_EQ(lib["data"]["originImageCount"], 0);
    EXPECT_EQ(lib["data"]["originImageDirPath"], ImageLibraryStandIn::kOriginImageDir);
    EXPECT_FALSE(lib["data"].contains("totalStorageCapacity")) << "the service's default applies";

    const Json info = Json::parse(ImageLibraryStandIn::replyTo(
        R"({"commandType":"ImageLib","data":{"imageIdList":[1]},"subCommand":"query_imageInfo"})"));
    EXPECT_EQ(info["subCommand"], "res_imageInfo");
    EXPECT_EQ(info["data"]["imageInfoList"], Json::array());
    const Json thumbs = Json::parse(ImageLibraryStandIn::replyTo(
        R"({"commandType":"ImageLib","data":{"imageIdList":[]},"subCommand":"query_imageThumbnail"})"));
    EXPECT_EQ(thumbs["subCommand"], "res_imageThumbnail");
    EXPECT_EQ(thumbs["data"]["thumbnailInfoList"], Json::array());

    for (const char* other : {R"({"commandType":"ImageLib","subCommand":"clear_imageLibrary"})",
                              R"({"commandType":"ImageLib","subCommand":7})", "[1]", "not json", ""})
        EXPECT_EQ(ImageLibraryStandIn::replyTo(other), "") << other;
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
    EXPECT_EQ(reply[3] | reply[4] << 8, 18);
    uint8_t sum = 0;
    for (size_t i = 0; i < reply.size(); ++i) sum = static_cast<uint8_t>(sum + (i == 11 ? 0 : reply[i]));
    EXPECT_EQ(reply[11], (sum & 0x7f) | 0x80);
}

TEST(ImageLibraryStandIn, AFreshPcRootIsReadByTheStandInAndLoadsWithoutTheFallback) {
    zelvotest::TempRoot root;
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(zelvo.waitForOutput("CHostToArmFrame008200: start update imageLib!")) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("CImageLibOpHandle updateImageLib run!")) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready")) << zelvo.output();
    std::smatch m;
    const std::string out = zelvo.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("nSecond = (\\d+)\\.")));
    EXPECT_LT(std::stoi(m[1]), 8) << "the library was ready before the fallback";
    EXPECT_EQ(out.find("image-library jobs are not available, operation=updateImageLib"), std::string::npos);
    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(), 0);
}
