// Packages placed under the data root of the running service: the newest one
// that loads whole is loaded; one with a document of the wrong shape or one
// that unpacks too large goes to "rejected/" with nothing of it applied;
// files not named as packages are neither loaded, numbered from nor pruned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CZipHelper.h"
#include "core/FileUtils.h"
#include "params/files/CBaseLoadParam.h"
#include "params/files/CBaseSaveParam.h"
#include "params/store/CBaseStoreParam.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/ParamPackages.h"
#include "tests/support/RunningService.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

using Json = nlohmann::json;

std::vector<std::string> sortedFilesIn(const std::string& dir) {
    std::vector<std::string> names = zelvo::listRegularFiles(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string nameEndingWith(const std::string& dir, const std::string& suffix) {
    for (const auto& name : sortedFilesIn(dir))
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return name;
    return {};
}

// The one JSON file of the tree whose name holds `part`.
std::string documentOf(const std::string& tree, const std::string& part) {
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        if (entry.is_regular_file() && entry.path().string().find(part) != std::string::npos)
            return entry.path().string();
    return {};
}

// A copy of `templateZip` as `target`, its device name set and `edit` done to its tree.
void craftPackage(const std::string& templateZip, const std::string& target, const std::string& deviceName,
                  const std::function<void(const std::string& tree)>& edit = {}) {
    const std::string tree = target + ".tree";
    zelvo::removeDir(tree);
    ASSERT_TRUE(CZipHelper().unzipToFolder(templateZip, tree));
    const std::string basic = documentOf(tree, "basicParam");
    ASSERT_FALSE(basic.empty());
    Json document = Json::parse(zelvotest::readFile(basic));
    uint8_t name[64] = {};
    deviceName.copy(reinterpret_cast<char*>(name), 63);
    std::string text;
    CBaseStoreParam::bytesToText(name, sizeof name, text);
    document["basic"]["basic_deviceName"] = text;
    zelvotest::writeFile(basic, document.dump());
    if (edit) edit(tree);
    ASSERT_TRUE(zelvotest::sealPackageTree(tree));
    ASSERT_TRUE(CZipHelper().zipFolder(tree, target));
    zelvo::removeDir(tree);
}

// The device name as block 0x60 reports it.
std::string deviceNameOf(zelvotest::RestartableService& service) {
    zelvotest::TcpHostClient host = service.connect();
    const Bytes block = zelvotest::readDataBlock(host, 0x60);
    if (block.size() < 106 + 64) return "<no block 0x60>";
    const auto* text = reinterpret_cast<const char*>(block.data() + 106);
    return std::string(text, strnlen(text, 64));
}

}  // namespace

TEST(PackageLoadService, OnlyWholePackagesLoadAndOnlyPackagesAreNumberedAndPruned) {
    zelvotest::RestartableService service;
    const std::string dir = service.at("/data/local/videoProcessor/saveParam");
    // The defaults the first start saves are the template of the packages below.
    ASSERT_TRUE(service.start()) << service.output();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return !nameEndingWith(dir, "_idx0.zip").empty(); })) << service.output();
    ASSERT_EQ(service.stop(), 0);
    const std::string defaults = dir + "/" + nameEndingWith(dir, "_idx0.zip");

    craftPackage(defaults, dir + "/2024-01-01 00-00-05_idx5.zip", "Good");
    craftPackage(defaults, dir + "/2024-01-01 00-00-06_idx6.zip", "Wrong shape", [](const std::string& tree) {
        // Right checksums over a document of the wrong shape.
        const std::string og = documentOf(tree, "ogParam");
        Json document = Json::parse(zelvotest::readFile(og));
        document["outputGroupInfo"]["og_sync"]["og_sync_frame_interval"] = true;
        zelvotest::writeFile(og, document.dump());
    });
    craftPackage(defaults, dir + "/2024-01-01 00-00-07_idx7.zip", "Too large", [](const std::string& tree) {
        // A document that unpacks past the largest one read (it packs to a few KiB).
        const std::string basic = documentOf(tree, "basicParam");
        std::string text = zelvotest::readFile(basic);
        text.append(kMaxDocumentBytes, ' ');
        zelvotest::writeFile(basic, text);
    });
    craftPackage(defaults, dir + "/2024-01-01 00-00-08_idx4294967295.zip", "Past the highest number");
    craftPackage(defaults, dir + "/stray.zip", "Stray");

    ASSERT_TRUE(service.start()) << service.output();
    const std::string loaded = service.output();
    EXPECT_NE(loaded.find("load param file success: " + dir + "/2024-01-01 00-00-05_idx5.zip"), std::string::npos)
        << loaded;
    EXPECT_NE(loaded.find("unpacks to more than"), std::string::npos) << "the oversized document is found unpacking";
    EXPECT_EQ(deviceNameOf(service), "Good") << "nothing of a refused package was applied";
    EXPECT_EQ(sortedFilesIn(dir + "/rejected"),
              (std::vector<std::string>{"2024-01-01 00-00-06_idx6.zip", "2024-01-01 00-00-07_idx7.zip"}));

    // A change is numbered above every package present, refused ones too,
    // and pruning leaves what is no package alone.
    zelvotest::TcpHostClient host = service.connect();
    hostframes::Header header;
    header.mainType = 0x0011;
    header.subCmd = 0x00;
    header.flags = 0;
    Bytes name(64, 0);
    std::string("Changed").copy(reinterpret_cast<char*>(name.data()), 63);
    EXPECT_TRUE(zelvotest::exchange(host, hostframes::frame(header, name)).empty());
    ASSERT_TRUE(zelvotest::waitUntil([&] { return !nameEndingWith(dir, "_idx8.zip").empty(); }))
        << sortedFilesIn(dir).size() << " files";
    const std::string changed = nameEndingWith(dir, "_idx8.zip");
    const std::vector<std::string> kept = {"2024-01-01 00-00-05_idx5.zip", "2024-01-01 00-00-08_idx4294967295.zip",
                                           changed, "stray.zip"};
    EXPECT_TRUE(zelvotest::waitUntil([&] { return sortedFilesIn(dir) == kept; })) << "the defaults (idx 0) pruned";

    ASSERT_TRUE(service.restart()) << service.output();
    EXPECT_NE(service.output().find("load param file success: " + dir + "/" + changed), std::string::npos);
    EXPECT_EQ(deviceNameOf(service), "Changed") << "the change survives the restart";
}
