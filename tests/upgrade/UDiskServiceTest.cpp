// U disks on the running service: a folder plugged through the hot-plug
// socket of a PC root, its lists as a registered host receives them, and the
// host's imports of its packages and system images (00a101, 00a104) with
// the results block 0x6e reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/Md5.h"
#include "tests/protocol/HostFrames.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"
#include "tests/support/UpgradeHost.h"
#include "tests/support/UploadListener.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;
using zelvotest::FwChipImage;
using zelvotest::FwPackageBuilder;

namespace {

constexpr const char* kStaged = "/data/local/videoProcessor/update/Quend.upgrade.fw";
constexpr const char* kStagedImage = "/data/local/frontBoardImageUpgrade/RkImg.zip";
constexpr const char* kAmStart =
    "am start  -n  android.rockchip.update.service/.UpdateAndRebootActivity --es "
    "android.rockchip.update.extra.IMAGE_PATH /data/local/frontBoardImageUpgrade/RkImg.zip";

uint16_t u16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

using hostframes::command;

// The emulated main board reports its FPGA (class 1, chip 0) with code 1 and
// a size of 16 MiB: a block of that size is upgradeable there.
FwChipImage mainBoardFpga(uint64_t size) {
    FwChipImage c;
    c.boardType = 0xF0;
    c.chipTypeCode = 1;
    c.chipIdx = 0;
    c.compatibility = 1;
    c.versionMajor = 2;
    c.versionMinor = 5;
    c.svn = 321;
    c.patternSize = size;
    return c;
}

FwChipImage smallChip() {
    FwChipImage c = mainBoardFpga(0);
    c.data.assign(100, 0x5A);
    return c;
}

std::string imageName(const std::string& md5, const std::string& type) {
    return "update_kelt_v3_md5" + md5 + "_imgid123456" + type + "0123456789.zip";
}

class UDiskService : public testing::Test {
protected:
    static constexpr uint64_t kBoardImage = 16 * 1024 * 1024;
    static inline const std::string kImageBytes = "an image archive of the front board";

    static void SetUpTestSuite() {
        root = std::make_unique<zelvotest::TempRoot>();
        disk = std::make_unique<zelvotest::UDiskPlug>(root->path());
        const std::string& d = disk->folder();
        FwPackageBuilder good;
        good.introduce("release notes").chip(mainBoardFpga(kBoardImage));
        ASSERT_TRUE(good.writeTo(d + "/good.fw"));
        FwPackageBuilder flipped;
        flipped.chip(smallChip());
        flipped.flipByte(flipped.imageOffset(0) + 50);
        ASSERT_TRUE(flipped.writeTo(d + "/flipped.fw"));
        FwPackageBuilder product;
        product.product("X").chip(smallChip());
        ASSERT_TRUE(product.writeTo(d + "/product.fw"));
        FwPackageBuilder intro;
        intro.chip(smallChip()).introduce(zelvotest::FwIntroduce{"text", 0xFFFFFFFFu, {}});
        ASSERT_TRUE(intro.writeTo(d + "/intro.fw"));
        FwChipImage past = smallChip();
        past.dataLengthField = 100 + 40;
        FwPackageBuilder pastTrailer;
        pastTrailer.chip(past);
        ASSERT_TRUE(pastTrailer.writeTo(d + "/past.fw"));
        ASSERT_TRUE(FwPackageBuilder().chip(smallChip()).writeTo(d + "/gone.fw"));
        zelvotest::writeFile(d + "/a.FW", "x");
        fs::create_directories(d + "/d.fw");
        fs::create_symlink("/dev/zero", d + "/z.fw");
        const std::string md5 = zelvo::md5Hex(kImageBytes.data(), kImageBytes.size());
        for (const std::string& name :
             {imageName(md5, "2a"), imageName(std::string(32, 'f'), "2a"), imageName(md5, "2b")})
            zelvotest::writeFile(d + "/" + name, kImageBytes);

        // Mounted before the service starts: the start-up wait finds it.
        disk->mount();
        zelvo = std::make_unique<zelvotest::ZelvoProcess>(
            root->path(), std::vector<std::string>{std::to_string(zelvotest::freePort(SOCK_DGRAM))});
        port = zelvotest::tcpPortOf(*zelvo);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(zelvo->waitForOutput("setDeviceParamReady ready", 120s));
        // Ready means a disk plugged in from now on is heard: the hot-plug
        // socket is bound already, however late the watcher thread runs.
        EXPECT_TRUE(fs::is_socket(root->path() + "/platform/uevent.sock")) << "ready before the hot-plug socket";
        ASSERT_TRUE(zelvo->waitForOutput("string match mnt/media_rw: /dev/block/vold/public:8,1 /mnt/media_rw/DISK",
                                         120s));
    }
    static void TearDownTestSuite() {
        zelvo.reset();
        disk.reset();
        root.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(zelvo && zelvo->running());
        listener = std::make_unique<zelvotest::UploadListener>(port);
        ASSERT_TRUE(listener->registered());
    }
    // The command host's connection, opened afresh for each command.
    zelvotest::TcpHostClient& link() {
        host = zelvotest::TcpHostClient(port);
        EXPECT_TRUE(host.connected());
        return host;
    }

    std::string at(const std::string& fixedPath) const { return root->at(fixedPath); }
    bool sawLine(const std::string& text, size_t count = 1) {
        return zelvotest::waitUntil([&] { return zelvotest::countOccurrences(zelvo->output(), text) >= count; }, 60s);
    }
    // Plugs the disk again and returns the package and image lists the
    // hosts were sent.
    std::pair<std::vector<std::string>, std::vector<std::string>> replug(bool withPartition) {
        const size_t exits = zelvotest::countOccurrences(zelvo->output(), "Udisk exit");
        EXPECT_TRUE(disk->pull());
        EXPECT_TRUE(sawLine("Udisk exit", exits + 1));
        const size_t mark = listener->mark();
        EXPECT_TRUE(disk->plug(withPartition));
        const auto packages = listener->waitFor(0x6f, mark, [](const Bytes& b) { return b[13] == 0 && b[12] > 0; });
        const auto images = listener->waitFor(0x6f, mark, [](const Bytes& b) { return b[13] == 1 && b[12] > 0; });
        return {zelvotest::uDiskListNames(packages.bytes), zelvotest::uDiskListNames(images.bytes)};
    }
    // 00a101 for `name` of a list, then the 0x6e report that ends the import.
    Bytes import(const std::string& name, bool image, uint8_t status, uint8_t check) {
        const Bytes listBlock = zelvotest::readDataBlock(link(), 0x6f, image ? 1 : 0);
        const std::vector<std::string> names = zelvotest::uDiskListNames(listBlock);
        const auto it = std::find(names.begin(), names.end(), name);
        EXPECT_NE(it, names.end()) << name;
        const uint16_t index = static_cast<uint16_t>(it - names.begin());
        const size_t mark = listener->mark();
        EXPECT_TRUE(link().send(zelvotest::uDiskImportCommand(index, image)));
        const auto report = listener->waitFor(0x6e, mark, [&](const Bytes& b) { return b[14] == status && b[15] == check; });
        EXPECT_EQ(report.code, 0x6e) << name << ": no report of status " << int(status) << ", check " << int(check);
        return report.bytes;
    }

    // The phases of the one test, each on the disk as it finds it.
    void HostsGetTheDisksListsAsItComesAndGoes();
    void ImportedPackagesAreStagedAndReportTheirCheck();
    void OnlyACheckedImageGoesToTheUpdateService();

    static inline std::unique_ptr<zelvotest::TempRoot> root;
    static inline std::unique_ptr<zelvotest::UDiskPlug> disk;
    static inline std::unique_ptr<zelvotest::ZelvoProcess> zelvo;
    static inline int port = -1;
    std::unique_ptr<zelvotest::UploadListener> listener;
    zelvotest::TcpHostClient host;
};

const std::set<std::string> kPackages = {"good.fw", "flipped.fw", "product.fw", "intro.fw", "past.fw", "gone.fw"};

void UDiskService::HostsGetTheDisksListsAsItComesAndGoes() {
    // A disk formatted as a whole: only its own message, then the timer.
    const size_t overtime = zelvotest::countOccurrences(zelvo->output(), "overtime! start mounting a uDisk");
    auto [packages, images] = replug(false);
    EXPECT_TRUE(sawLine("Udisk exit"));
    EXPECT_EQ(std::set<std::string>(packages.begin(), packages.end()), kPackages);
    EXPECT_EQ(packages.size(), kPackages.size()) << "no a.FW, no folder, no link";
    EXPECT_EQ(images.size(), 3u);
    EXPECT_TRUE(sawLine("overtime! start mounting a uDisk", overtime + 1));

    // With a partition the mount is looked for at once.
    const size_t starts = zelvotest::countOccurrences(zelvo->output(), "start mounting a uDisk, match string is:");
    std::tie(packages, images) = replug(true);
    EXPECT_EQ(packages.size(), kPackages.size());
    EXPECT_TRUE(sawLine("start mounting a uDisk, match string is:", starts + 1));

    // A second disk or a second partition is only logged.
    const size_t detected = zelvotest::countOccurrences(zelvo->output(), "detect a uDisk");
    ASSERT_TRUE(disk->sendUevent("add@/devices/platform/usb/1-2/host1/block/sdb"));
    ASSERT_TRUE(disk->sendUevent(std::string("add@") + zelvotest::UDiskPlug::kDiskPath + "/sda2"));
    // Their lines may be held back (one a second): the pull below, handled
    // after both, shows they were taken.

    // Pulled: the hosts hear of it (block 0x60) and the lists are empty.
    const size_t exits = zelvotest::countOccurrences(zelvo->output(), "Udisk exit");
    const size_t mark = listener->mark();
    ASSERT_TRUE(disk->pull());
    EXPECT_TRUE(sawLine("Udisk exit", exits + 1));
    EXPECT_EQ(zelvotest::countOccurrences(zelvo->output(), "detect a uDisk"), detected);
    EXPECT_TRUE(listener->waitFor(0x60, mark).code);
    EXPECT_TRUE(zelvotest::uDiskListNames(zelvotest::readDataBlock(link(), 0x6f, 0)).empty());
    EXPECT_TRUE(zelvotest::uDiskListNames(zelvotest::readDataBlock(link(), 0x6f, 1)).empty());
    const Bytes basic = zelvotest::readDataBlock(link(), 0x6e);
    ASSERT_GT(basic.size(), 13u);
    EXPECT_EQ(basic[13], 1) << "no U disk";
    const size_t plugged = listener->mark();
    ASSERT_TRUE(disk->plug(true));
    EXPECT_TRUE(listener->waitFor(0x6f, plugged, [](const Bytes& b) { return b[13] == 0 && b[12] > 0; }).code);

    // 31 packages: more than one frame of a short block read holds; every
    // one is listed, to the hosts and in the block read.
    std::set<std::string> many = kPackages;
    for (int i = 0; many.size() < 31; ++i) {
        const std::string name = "extra" + std::to_string(i) + ".fw";
        zelvotest::writeFile(disk->folder() + "/" + name, "x");
        many.insert(name);
    }
    std::tie(packages, images) = replug(true);
    EXPECT_EQ(std::set<std::string>(packages.begin(), packages.end()), many);
    const std::vector<std::string> read = zelvotest::uDiskListNames(zelvotest::readDataBlock(link(), 0x6f, 0));
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()), many) << read.size() << " listed";
    for (const std::string& name : many)
        if (!kPackages.count(name)) fs::remove(disk->folder() + "/" + name);
}

void UDiskService::ImportedPackagesAreStagedAndReportTheirCheck() {
    replug(true);
    const Bytes good = import("good.fw", false, 1, 0);
    EXPECT_EQ(zelvotest::readFile(at(kStaged)), zelvotest::readFile(disk->folder() + "/good.fw"));
    ASSERT_GE(good.size(), 44u);
    ASSERT_EQ(good[12], 1) << "one chip record";
    EXPECT_EQ(good[32], 0xF0);
    EXPECT_EQ(good[33], 1);
    EXPECT_EQ(good[34], 0);
    EXPECT_EQ(good[35], 2);
    EXPECT_EQ(good[36], 5);
    EXPECT_EQ(u16At(good, 37), 321);
    EXPECT_EQ(u16At(good, 40), 0xF0);
    EXPECT_EQ(u16At(good, 42), 0) << "upgradeable";

    struct Case {
        const char* name;
        uint8_t check;
        const char* line;
    };
    for (const Case& c : {Case{"flipped.fw", 2, "CrcCheck failed, crc:"},
                          Case{"product.fw", 5, "Upgrade file not for this type of processor X"},
                          Case{"intro.fw", 2, "Upgrade file corrupted"},
                          Case{"past.fw", 2, "Upgrade file corrupted"}}) {
        const Bytes report = import(c.name, false, 1, c.check);
        EXPECT_EQ(report.at(12), 0) << c.name << ": no chips";
        EXPECT_TRUE(sawLine(c.line)) << c.name;
        EXPECT_EQ(zelvotest::readFile(at(kStaged)), zelvotest::readFile(disk->folder() + "/" + c.name)) << c.name;
    }

    // Gone from the disk: the reason is logged, the staged package stays.
    fs::remove(disk->folder() + "/gone.fw");
    import("gone.fw", false, 10, 255);
    EXPECT_TRUE(sawLine("copy file failed: No such file or directory"));
    EXPECT_EQ(zelvotest::readFile(at(kStaged)), zelvotest::readFile(disk->folder() + "/past.fw"));
    // Swapped for what no import may follow or wait on: refused, logged,
    // and the import ends.
    const std::string gone = disk->folder() + "/gone.fw";
    ASSERT_EQ(::mkfifo(gone.c_str(), 0644), 0);
    import("gone.fw", false, 10, 255);
    EXPECT_TRUE(sawLine("runImport: " + gone + " refused: it is no regular file"));
    fs::remove(gone);
    fs::create_symlink("/dev/zero", gone);
    import("gone.fw", false, 10, 255);
    EXPECT_TRUE(sawLine("runImport: " + gone + " refused: it is a link"));
    fs::remove(gone);
    EXPECT_EQ(zelvotest::readFile(at(kStaged)), zelvotest::readFile(disk->folder() + "/past.fw"));
    ASSERT_TRUE(FwPackageBuilder().chip(smallChip()).writeTo(gone));
}

void UDiskService::OnlyACheckedImageGoesToTheUpdateService() {
    replug(true);
    const std::string md5 = zelvo::md5Hex(kImageBytes.data(), kImageBytes.size());
    const std::string shellLog = at("/platform/shell-commands.log");

    import(imageName(md5, "2a"), true, 1, 255);
    EXPECT_EQ(zelvotest::readFile(at(kStagedImage)), kImageBytes);
    ASSERT_TRUE(link().send(command(0x00a104, {0, 0, 0})));
    EXPECT_TRUE(zelvotest::waitUntil([&] { return zelvotest::countOccurrences(zelvotest::readFile(shellLog), kAmStart) == 1; }, 60s));

    import(imageName(std::string(32, 'f'), "2a"), true, 0, 2);
    EXPECT_TRUE(sawLine("md5 check failed!, file md5:ffffffffffffffffffffffffffffffff, calculate md5:" + md5));
    EXPECT_FALSE(fs::exists(at(kStagedImage))) << "a refused image is not kept";
    import(imageName(md5, "2b"), true, 0, 3);
    EXPECT_TRUE(sawLine("Mirror file type does not match device"));

    const size_t refused = zelvotest::countOccurrences(zelvo->output(), "no checked system image staged");
    ASSERT_TRUE(link().send(command(0x00a104, {0, 0, 0})));
    EXPECT_TRUE(sawLine("no checked system image staged", refused + 1));
    EXPECT_EQ(zelvotest::countOccurrences(zelvotest::readFile(shellLog), kAmStart), 1u) << "nothing started";
}

}  // namespace

// One service for the three phases: every start of a service costs seconds.
TEST_F(UDiskService, ListsPackageImportsAndImageImports) {
    {
        SCOPED_TRACE("lists");
        HostsGetTheDisksListsAsItComesAndGoes();
    }
    {
        SCOPED_TRACE("packages");
        ImportedPackagesAreStagedAndReportTheirCheck();
    }
    {
        SCOPED_TRACE("images");
        OnlyACheckedImageGoesToTheUpdateService();
    }
}

// kill -9 while a 64 MiB package is being copied: the staged package is the
// old one or the new one, whole.
TEST(UDiskImportKilled, LeavesTheOldOrTheNewPackageWhole) {
    zelvotest::TempRoot root;
    zelvotest::UDiskPlug disk(root.path());
    FwChipImage inputChip = smallChip();
    inputChip.boardType = 0x18;  // fitted nowhere: no chip record to refuse it
    ASSERT_TRUE(FwPackageBuilder().chip(inputChip).writeTo(disk.folder() + "/old.fw"));
    FwChipImage big = mainBoardFpga(64 * 1024 * 1024);
    ASSERT_TRUE(FwPackageBuilder().chip(big).writeTo(disk.folder() + "/big.fw"));
    disk.mount();
    zelvotest::ZelvoProcess zelvo(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    const int port = zelvotest::tcpPortOf(zelvo);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(zelvo.waitForOutput("string match mnt/media_rw", 120s));
    zelvotest::TcpHostClient host(port);
    zelvotest::UploadListener listener(port);
    ASSERT_TRUE(listener.registered());

    const std::vector<std::string> names = zelvotest::uDiskListNames(zelvotest::readDataBlock(host, 0x6f, 0));
    auto indexOf = [&](const std::string& name) {
        return static_cast<uint8_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    size_t mark = listener.mark();
    ASSERT_TRUE(host.send(zelvotest::uDiskImportCommand(indexOf("old.fw"))));
    ASSERT_TRUE(listener.waitFor(0x6e, mark, [](const Bytes& b) { return b[14] == 1 && b[15] == 0; }).code);

    ASSERT_TRUE(host.send(zelvotest::uDiskImportCommand(indexOf("big.fw"))));
    ASSERT_TRUE(zelvo.waitForOutput("U disk update file path is:" + disk.folder() + "/big.fw", 60s));
    // Killed once the copy holds bytes (or, on a fast machine, has ended).
    const fs::path staging = fs::path(root.at(kStaged)).parent_path();
    const uintmax_t bigSize = fs::file_size(disk.folder() + "/big.fw");
    zelvotest::waitUntil([&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(staging, ec)) {
            const uintmax_t size = fs::file_size(entry.path(), ec);
            if (ec) continue;
            if (entry.path().filename().string().rfind(".wr-", 0) == 0 && size > 0) return true;
            if (entry.path() == root.at(kStaged) && size == bigSize) return true;
        }
        return false;
    });
    zelvo.signal(SIGKILL);
    zelvo.waitExit();
    const std::string staged = zelvotest::readFile(root.at(kStaged));
    EXPECT_TRUE(staged == zelvotest::readFile(disk.folder() + "/old.fw") ||
                staged == zelvotest::readFile(disk.folder() + "/big.fw"))
        << "staged package of " << staged.size() << " bytes is neither";

    // The next start removes the partial copy (up to the largest package a
    // disk may bring), not the next import.
    auto partialCopies = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(staging, ec))
            if (entry.path().filename().string().rfind(".wr-", 0) == 0) names.push_back(entry.path().string());
        return names;
    };
    const size_t left = partialCopies().size();
    zelvotest::ZelvoProcess again(root.path(), {std::to_string(zelvotest::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(again.waitForOutput("main thread enter: ", 120s)) << again.output();
    EXPECT_EQ(partialCopies(), std::vector<std::string>{}) << left << " partial copies before the start";
    again.signal(SIGINT);
    EXPECT_EQ(again.waitExit(60s), 0);
}
