// A subtitle set by a host on the running service: the FPGA receives its
// bitmap row by row between the subtitle switched off and on again, the
// thumbnail is published, and the next package carries it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ByteWriter.h"
#include "core/CConfigure.h"
#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/COutputGroup.h"
#include "params/files/CBaseSaveParam.h"
#include "platform/CSkia.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }

// A package made the way the service saves, of one default group whose OSD
// slots are there and empty.
void writePackageWithEmptyOsdSlots() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator::resetInstanceForTesting();
    CDeviceSimulatorHelper* helper = CDeviceSimulatorHelper::getInstance();
    helper->initDefaultOutputGroups();
    helper->getOutputGroup(0)->resetOsdList();
    SSaveParamRequest request;
    request.kind = ESaveParamType_All;
    request.outputGroups = helper->getOutputGroupIndexes();
    ASSERT_FALSE(CSaveAllParam(request, "").saveParam(true, 5).empty());
    CDeviceSimulator::resetInstanceForTesting();
}

// 10300c: subtitle 0 of group 0, "AB汉字" in GBK in the given face, size
// 100 %, white on opaque black, display 1920 x 100 at the origin.
Bytes subtitleSetting() {
    Bytes p(1188, 0);
    p[0] = 0;
    p[1] = 0;
    p[4] = 1;
    std::memcpy(&p[6], "wqy-microhei.ttc", 16);
    zelvo::putLe16(p, 70, 100);
    zelvo::putLe16(p, 74, 255);
    zelvo::putLe16(p, 76, 255);
    zelvo::putLe16(p, 78, 255);
    const uint8_t text[] = {'A', 'B', 0xBA, 0xBA, 0xD7, 0xD6};
    std::memcpy(&p[100], text, sizeof text);
    zelvo::putLe16(p, 1144, 1920);
    zelvo::putLe16(p, 1146, 100);
    p[1148] = 100;
    return p;
}

}  // namespace

TEST(OsdService, ASubtitleReachesTheFpgaRowByRowAndItsThumbnailTheNextPackage) {
    zelvotest::TempRoot root;
    writePackageWithEmptyOsdSlots();
    const std::string fontDir = root.at("/system/web/jetty/webapps/ROOT/assets/fonts");
    ASSERT_TRUE(zelvo::copyRegularFile(CSkia::kDefaultFontFile, fontDir + "/wqy-microhei.ttc"));

    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(zelvo.waitForOutput("setDeviceParamReady ready", 120s)) << zelvo.output();
    ASSERT_TRUE(zelvo.waitForOutput("_idx5.zip", 60s)) << "the package was loaded\n" << zelvo.output();
    const size_t framesBefore = zelvotest::loggedFpgaFrames(root.path()).size();
    zelvotest::TcpHostClient host(zelvotest::tcpPortOf(zelvo));
    ASSERT_TRUE(host.connected());
    hostframes::Header header;
    header.mainType = 0x1030;
    header.subCmd = 0x0c;
    header.serial = 0x0C0C;  // an answer is asked for
    ASSERT_TRUE(host.send(hostframes::frame(header, subtitleSetting())));
    const Bytes answer = host.receive(36, 30s);
    ASSERT_EQ(answer.size(), 36u) << zelvo.output();
    EXPECT_EQ(answer[0], 0xEF);
    EXPECT_EQ(answer[20], 0) << "accepted";

    // Subtitle off (update 1), the rows, the subtitle with the bitmap's size.
    auto subtitleFrames = [&] {
        std::vector<Bytes> out;
        std::vector<Bytes> all = zelvotest::loggedFpgaFrames(root.path());
        for (size_t i = framesBefore; i < all.size(); ++i)
            if (all[i].size() > 54 && (all[i][16] == 0x66 || all[i][16] == 0x65) && all[i][17] == 2)
                out.push_back(all[i]);
        return out;
    };
    // The job's frames go as one burst; the command's own subtitle push may
    // come before or after it.
    std::vector<Bytes> frames;
    size_t first = 0;
    auto burstAt = [&](size_t i) {
        return i + 101 < frames.size() && frames[i][16] == 0x66 && frames[i][18] == 1 && frames[i + 1][16] == 0x65 &&
               frames[i + 101][16] == 0x66 && frames[i + 101][18] == 0;
    };
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        frames = subtitleFrames();
        for (first = 0; first < frames.size(); ++first)
            if (burstAt(first)) return true;
        return false;
    })) << zelvo.output();
    const Bytes& last = frames[first + 101];
    const uint16_t width = le16(last, 39), height = le16(last, 41);
    EXPECT_EQ(height, 100);
    ASSERT_GT(width, 0);
    const size_t rowBytes = (width + 7) / 8;
    std::vector<Bytes> rows(frames.begin() + long(first) + 1, frames.begin() + long(first) + 101);
    ASSERT_EQ(rows.size(), 100u);
    int top = -1, left = width, right = -1;
    for (size_t r = 0; r < rows.size(); ++r) {
        const Bytes& f = rows[r];
        EXPECT_EQ(f[5], 0) << "group 0";
        EXPECT_EQ(le16(f, 48), r) << "row";
        const uint16_t length = le16(f, 50);
        EXPECT_LE(length, 1344u);
        EXPECT_EQ(le16(f, 42), 8 * length) << "8n pixels";
        ASSERT_EQ(length, rowBytes);
        for (int x = 0; x < width; ++x) {
            if (!(f[54 + size_t(x) / 8] >> (x % 8) & 1)) continue;
            if (top < 0) top = int(r);
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    // Font 75 pixels: the ink starts 0.45 x 75 above the middle, 0.085 x 75 in from each end.
    EXPECT_NEAR(top, 16, 1);
    EXPECT_NEAR(left, 6, 1);
    EXPECT_GE(right, width - 8);
    EXPECT_LE(right, width - 5);

    // The thumbnail: one JPEG 60 pixels high in the OSD's folder.
    const std::string itemDir = root.at("/data/local/masterControl/osd/outputGroup0/id0");
    std::vector<std::string> files;
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        files = zelvo::listRegularFiles(itemDir);
        return files.size() == 1;
    }));
    EXPECT_TRUE(std::regex_match(files[0], std::regex("thumb_[0-9A-Za-z]+-[0-9A-Za-z]+\\.png"))) << files[0];
    EXPECT_EQ(zelvotest::readFile(itemDir + "/" + files[0]).substr(0, 2), "\xFF\xD8");
    int32_t tw = 0, th = 0;
    ASSERT_TRUE(CSkia().getImageFileSize(itemDir + "/" + files[0], tw, th));
    EXPECT_EQ(th, 60);

    // The next package holds the thumbnail beside the group's document, which names it.
    const std::string packageDir = root.at("/data/local/videoProcessor/saveParam");
    std::string package;
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        for (const std::string& name : zelvotest::packagesIn(packageDir))
            if (name.find("_idx5.zip") == std::string::npos) package = packageDir + "/" + name;
        return !package.empty();
    })) << zelvo.output();
    const std::string scratch = root.path() + "/scratch";
    ASSERT_TRUE(CZipHelper().unzipToFolder(package, scratch));
    bool thumbnailInPackage = false;
    std::string ogParam;
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        const std::string p = entry.path().string();
        if (p.find("/outputGroup/og0_pos") == std::string::npos) continue;
        if (p.find("/osd/id0/" + files[0]) != std::string::npos) thumbnailInPackage = true;
        if (entry.path().filename().string().rfind("ogParam", 0) == 0) ogParam = zelvotest::readFile(p);
    }
    EXPECT_TRUE(thumbnailInPackage);
    ASSERT_FALSE(ogParam.empty());
    const nlohmann::json osd = nlohmann::json::parse(ogParam)["outputGroupInfo"]["og_osd"];
    ASSERT_TRUE(osd.is_array());
    bool named = false;
    for (const auto& o : osd)
        if (o.value("id", -1) == 0)
            named = o.value("thumbnailPathToWeb", "") ==
                    "/data/local/masterControl/osd/outputGroup0/id0/" + files[0];
    EXPECT_TRUE(named) << osd.dump();

    // A subtitle of ten spaces is sent (an empty picture) and its job ends
    // done: block 0x8a for the text job (kind 5) of group 0, OSD 1.
    const size_t beforeBlank = zelvotest::loggedFpgaFrames(root.path()).size();
    Bytes blank = subtitleSetting();
    blank[1] = 1;
    std::memset(&blank[100], 0, 16);
    std::memset(&blank[100], ' ', 10);
    header.serial = 0x0C0D;
    // A connection of its own: the first may have been closed as silent
    // while the waits above ran.
    zelvotest::TcpHostClient blankHost(zelvotest::tcpPortOf(zelvo));
    ASSERT_TRUE(blankHost.send(hostframes::frame(header, blank)));
    const Bytes blankAnswer = blankHost.receive(36, 30s);
    ASSERT_EQ(blankAnswer.size(), 36u) << zelvo.output();
    EXPECT_EQ(blankAnswer[20], 0) << "accepted";
    const Bytes processRead = zelvotest::blockReadRequest(0x8a, 1, {0, 0, 0, 0, 0, 0, 5, 0});
    Bytes record;
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        const Bytes block = zelvotest::readDataBlock(blankHost, processRead);
        if (block.size() < 52) return false;
        record.assign(block.begin() + 32, block.begin() + 52);
        return record[0] == 5 && le16(record, 6) == 10000 && record[9] == 1;
    })) << zelvo.output();
    EXPECT_EQ(le16(record, 4), 0) << "done: the subtitle was sent";
    // The rows are handed to the FPGA link before the job ends; the link
    // writes them out after.
    size_t blankRows = 0;
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        blankRows = 0;
        const std::vector<Bytes> after = zelvotest::loggedFpgaFrames(root.path());
        for (size_t i = beforeBlank; i < after.size(); ++i)
            if (after[i].size() > 54 && after[i][16] == 0x65 && after[i][17] == 2) ++blankRows;
        return blankRows >= 100;
    }));
    EXPECT_EQ(blankRows, 100u) << "its rows went to the FPGA";

    zelvo.signal(SIGINT);
    EXPECT_EQ(zelvo.waitExit(60s), 0);
}
