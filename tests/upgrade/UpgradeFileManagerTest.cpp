// The upgrade file manager on its own (no application: imports run on the
// caller's thread): the disk's lists, package and image imports with their
// checks, the chip list of block 0x6e, the busy rules and file comparison.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/CConfigure.h"
#include "core/ModelLock.h"
#include "core/Md5.h"
#include "device/BoardAnswer.h"
#include "device/CBasicData.h"
#include "device/CSubBoardSimulator.h"
#include "device/JobTurn.h"
#include "media/CProcessInfoHandle.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CUpgradeFileManager.h"

namespace fs = std::filesystem;
using zelvotest::FwChipImage;
using zelvotest::FwPackageBuilder;

namespace {

std::string md5Of(const std::string& text) { return zelvo::md5Hex(text.data(), text.size()); }

FwChipImage inputChip(uint8_t compatibility, size_t size, uint16_t major = 1) {
    FwChipImage c;
    c.boardType = 0x18;
    c.chipTypeCode = 1;
    c.compatibility = compatibility;
    c.versionMajor = major;
    c.patternSize = size;
    return c;
}

class UpgradeFileManagerTest : public devtest::ChassisTest {
protected:
    void SetUp() override {
        ChassisTest::SetUp();
        applyStandardSlots();
        modelHold.unlock();
        disk = root.at("/mnt/media_rw/DISK");
        fs::create_directories(disk);
        files = std::static_pointer_cast<CUpgradeFileManager>(CUpgradeFileManager::make());
    }
    void TearDown() override {
        files.reset();
        ChassisTest::TearDown();
    }

    void put(const std::string& name, const std::string& content) { zelvotest::writeFile(disk + "/" + name, content); }
    void putPackage(const std::string& name, const FwPackageBuilder& package) {
        ASSERT_TRUE(package.writeTo(disk + "/" + name));
    }
    void busy(int32_t kind, bool on) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper->setWorkBusy(kind, on);
    }
    bool isBusy(int32_t kind) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return helper->isWorkBusy(kind);
    }
    // The index of `name` in the list the disk gave.
    uint16_t indexOf(const std::vector<std::string>& list, const std::string& name) {
        auto it = std::find(list.begin(), list.end(), name);
        EXPECT_NE(it, list.end()) << name;
        return static_cast<uint16_t>(it - list.begin());
    }
    void importPackage(const std::string& name) { importFrom(files->getFwFileNames(), name, false); }
    // A package of one input chip, imported from the U disk and accepted.
    void stageOneChipPackage() {
        FwPackageBuilder package;
        package.chip(inputChip(1, 10));
        putPackage("p.fw", package);
        files->onUDiskInserted(disk);
        importPackage("p.fw");
        ASSERT_EQ(files->getImportStatus(), 1);
    }
    void importImage(const std::string& name) { importFrom(files->getImageFileNames(), name, true); }
    // Once an earlier case of the process created the application, imports
    // run on its worker pool: an import this case started is waited for.
    void importFrom(const std::vector<std::string>& list, const std::string& name, bool imageList) {
        files->resetImportState();
        const bool claimedBefore = isBusy(DeviceWork_UDiskImport);
        files->importUDiskFile(indexOf(list, name), imageList);
        if (!claimedBefore)
            EXPECT_TRUE(zelvotest::waitUntil([&] { return !isBusy(DeviceWork_UDiskImport); }, std::chrono::seconds(60)))
                << name;
    }
    std::string staged() const { return root.at(CUpgradeFileManager::kPackageTarget); }
    std::string stagedImage() const { return root.at(CUpgradeFileManager::kImageTarget); }
    // An image name the disk lists: checksum, then an image id of 18 characters.
    static std::string imageName(const std::string& md5, const std::string& id) {
        return "update_kelt_v2_md5" + md5 + "_imgid" + id + ".zip";
    }

    std::string disk;
    std::shared_ptr<CUpgradeFileManager> files;
};

}  // namespace

TEST_F(UpgradeFileManagerTest, TheDiskListsOnlyRegularFilesOfTheExactPatterns) {
    const std::string md5(32, 'a');
    put("a.fw", "x");
    put("c.fw", "x");
    put("b.FW", "x");
    fs::create_directories(disk + "/d.fw");
    fs::create_symlink("/dev/zero", disk + "/z.fw");
    put("notes.txt", "x");
    put(imageName(md5, "1234562a0123456789"), "x");
    put(imageName(std::string(32, 'A'), "1234562a0123456789"), "x");  // checksum in capitals
    put("update_kelt_v2_md5" + md5 + "_imgid1234562a0123456789.ZIP", "x");
    put(std::string("e\x01.fw"), "x");

    zelvotest::LogCapture log;
    files->onUDiskInserted(disk);
    const std::vector<std::string> packages = files->getFwFileNames();
    EXPECT_EQ(std::set<std::string>(packages.begin(), packages.end()), (std::set<std::string>{"a.fw", "c.fw"}));
    EXPECT_EQ(packages.size(), 2u);
    EXPECT_EQ(files->getImageFileNames(), std::vector<std::string>{imageName(md5, "1234562a0123456789")});
    EXPECT_EQ(files->getCopyState(), 1);
    EXPECT_TRUE(isUDiskIn());
    EXPECT_FALSE(isBusy(DeviceWork_UDiskScan));

    files->onUDiskRemoved();
    EXPECT_TRUE(log.contains("Udisk exit"));
    EXPECT_FALSE(isUDiskIn());
    EXPECT_TRUE(files->getFwFileNames().empty());
    EXPECT_TRUE(files->getImageFileNames().empty());
    EXPECT_EQ(files->getUDiskPath(), disk) << "kept after removal";
    EXPECT_EQ(files->getCopyState(), 1) << "kept after removal";

    // A disk with only an image: no packages, the image still listed.
    fs::remove_all(disk);
    fs::create_directories(disk);
    put(imageName(md5, "1234562a0123456789"), "x");
    files->onUDiskInserted(disk);
    EXPECT_EQ(files->getCopyState(), 0);
    EXPECT_EQ(files->getImageFileNames().size(), 1u);

    // A disk gone before it could be listed leaves empty lists.
    files->onUDiskInserted(root.at("/mnt/media_rw/GONE"));
    EXPECT_TRUE(files->getImageFileNames().empty());
    EXPECT_FALSE(isBusy(DeviceWork_UDiskScan));
}

TEST_F(UpgradeFileManagerTest, APackageIsStagedWholeAndParsedAndAFailedCopyKeepsTheOldOne) {
    FwPackageBuilder first;
    first.chip(inputChip(1, 1000));
    putPackage("first.fw", first);
    FwPackageBuilder second;
    second.chip(inputChip(1, 3000)).chip(inputChip(1, 10));
    putPackage("second.fw", second);
    put("gone.fw", "x");
    files->onUDiskInserted(disk);

    zelvotest::LogCapture log;
    importPackage("first.fw");
    EXPECT_EQ(zelvotest::readFile(staged()), zelvotest::readFile(disk + "/first.fw"));
    EXPECT_EQ(files->getImportStatus(), CUpgradeFileManager::Import_Copied);
    EXPECT_EQ(files->getFwCheckResult(), FwCheck_Accepted);
    EXPECT_TRUE(log.contains("upgradeFilePathInUDisk:" + disk + "/first.fw"));
    EXPECT_TRUE(log.contains("U disk update file path is:" + disk +
                             "/first.fw, device path is:/data/local/videoProcessor/update/Quend.upgrade.fw"));
    EXPECT_TRUE(log.contains("copy file to devices success!"));
    EXPECT_FALSE(isBusy(DeviceWork_UDiskImport));

    importPackage("second.fw");
    EXPECT_EQ(zelvotest::readFile(staged()), zelvotest::readFile(disk + "/second.fw"));
    EXPECT_EQ(files->getChipBlocks(staged()).size(), 2u);

    // The disk's file vanished: status 10 with the reason; the staged package stays.
    fs::remove(disk + "/gone.fw");
    log.clear();
    importPackage("gone.fw");
    EXPECT_EQ(files->getImportStatus(), CUpgradeFileManager::Import_Failed);
    EXPECT_TRUE(log.contains("copy file failed: No such file or directory"));
    EXPECT_TRUE(log.contains("copy file to devices failed!"));
    EXPECT_EQ(zelvotest::readFile(staged()), zelvotest::readFile(disk + "/second.fw"));
    EXPECT_EQ(files->getFwCheckResult(), IUpgradeFileManager::kNoCheckResult);
    EXPECT_FALSE(isBusy(DeviceWork_UDiskImport));
    // No temporary file is left beside the staged package.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(staged()).parent_path()), fs::directory_iterator()), 1);

    // A file replaced by a link after the scan is not followed.
    fs::create_symlink(disk + "/second.fw", disk + "/gone.fw");
    importPackage("gone.fw");
    EXPECT_EQ(files->getImportStatus(), CUpgradeFileManager::Import_Failed);

    log.clear();
    files->importUDiskFile(9, false);
    EXPECT_TRUE(log.contains("select error item!"));
}

TEST_F(UpgradeFileManagerTest, ImagesAreStagedOnlyWithTheirTypeAndChecksum) {
    const std::string content = "system image bytes";
    const std::string right = md5Of(content);
    const std::string wrong(32, '0');
    struct Case {
        std::string name;
        uint8_t check;  // 255: accepted
        const char* line;
    };
    const std::vector<Case> cases = {
        {imageName(right, "1234562a0123456789"), 255, "copy file to devices success!"},
        {imageName(right, "1234562A0123456789"), 255, "copy file to devices success!"},
        {imageName(wrong, "1234562a0123456789"), 2, "md5 check failed!, file md5:"},
        {imageName(right, "1234562b0123456789"), 3, "Mirror file type does not match device"},
        {imageName(right, "123456zz0123456789"), 3, "Mirror file type does not match device"},
        {imageName(right, "ABCDEF2a0123456789"), 3, "Mirror file type does not match device"},
    };
    for (const Case& c : cases) put(c.name, content);
    files->onUDiskInserted(disk);
    for (const Case& c : cases) {
        // A checked image is staged first: a refused one must not leave it startable.
        importImage(cases[0].name);
        ASSERT_TRUE(files->isSystemImageReady());
        zelvotest::LogCapture log;
        importImage(c.name);
        EXPECT_EQ(files->getFwCheckResult(), c.check) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        const bool accepted = c.check == 255;
        EXPECT_EQ(files->getImportStatus(), accepted ? 1 : 0) << c.name;
        EXPECT_EQ(files->isSystemImageReady(), accepted) << c.name;
        EXPECT_EQ(fs::exists(stagedImage()), accepted) << c.name;
        EXPECT_FALSE(isBusy(DeviceWork_UDiskImport)) << c.name;
    }
    // An image changed after its check is not started.
    importImage(cases[0].name);
    zelvotest::writeFile(stagedImage(), "changed");
    EXPECT_FALSE(files->isSystemImageReady());
}

TEST_F(UpgradeFileManagerTest, ImportsResetsAndUpgradesKeepOutOfEachOther) {
    ASSERT_NO_FATAL_FAILURE(stageOneChipPackage());

    zelvotest::LogCapture log;
    busy(DeviceWork_UDiskImport, true);
    files->resetImportState();
    files->importUDiskFile(0, false);
    EXPECT_TRUE(log.contains("The device is undergoing import file operations"));
    EXPECT_EQ(files->getImportStatus(), 1) << "the running import's state is kept";
    files->startUDiskFwUpgrade({{16, 0x18, 0, 1, 0}}, 7, {});
    EXPECT_EQ(log.count("The device is undergoing import file operations"), 2u);
    EXPECT_FALSE(isBusy(DeviceWork_FirmwareUpgrade));
    busy(DeviceWork_UDiskImport, false);

    busy(DeviceWork_FirmwareUpgrade, true);
    files->resetImportState();
    EXPECT_EQ(files->getFwCheckResult(), FwCheck_Accepted) << "no reset while chips are upgrading";
    files->importUDiskFile(0, false);
    EXPECT_TRUE(log.contains("some chips is upgrading!!!"));
    EXPECT_FALSE(isBusy(DeviceWork_UDiskImport)) << "the import's claim is given back";
    EXPECT_FALSE(files->parseUpgradeFile(staged()));
    EXPECT_EQ(files->getFwCheckResult(), FwCheck_Accepted);
    zelvotest::LogCapture start;
    files->startUDiskFwUpgrade({{16, 0x18, 0, 1, 0}}, 7, {});
    EXPECT_EQ(start.count("some chips is upgrading!!!"), 1u);
    busy(DeviceWork_FirmwareUpgrade, false);

    // A selection with a chip the staged package cannot upgrade in its slot
    // (no board of this model holds one), even beside another: refused whole
    // before anything is kept or claimed, both chips "not started".
    EXPECT_EQ(files->startUDiskFwUpgrade({{16, 0x18, 0, 1, 0}, {17, 0x18, 0, 1, 0}}, 7, {}),
              EChipSelection::NoSuchChip);
    EXPECT_TRUE(files->getChipSelection().empty());
    EXPECT_FALSE(isBusy(DeviceWork_FirmwareUpgrade));
    for (const tagSUpgradeChip& chip : {tagSUpgradeChip{16, 0x18, 0, 1, 0}, tagSUpgradeChip{17, 0x18, 0, 1, 0}})
        EXPECT_EQ(files->getChipProgressMap()[chip] >> 16, 3u) << chip.slot;

}

// A selection and a U-disk import take their turn on the staged files
// (device/JobTurn.h) before they look at the busy flags: an import that holds
// them or waits for them refuses the selection, and a chip upgrade that
// holds them refuses the import, which its host reads as status 10.
TEST_F(UpgradeFileManagerTest, ASelectionAndAUDiskImportTakeTheStagedFilesTurn) {
    ASSERT_NO_FATAL_FAILURE(stageOneChipPackage());
    JobTurn& turn = JobTurn::instance();

    for (EJobKind kind : {EJobKind::FirmwareImport, EJobKind::LogoImport, EJobKind::UDiskImport}) {
        SCOPED_TRACE(jobKind(kind).name);
        JobTurn::Claim import = turn.tryTake(kind);
        ASSERT_TRUE(import);
        zelvotest::LogCapture log;
        EXPECT_EQ(files->startUDiskFwUpgrade({{16, 0x18, 0, 1, 0}}, 7, {}), EChipSelection::Busy);
        EXPECT_TRUE(log.contains("The device is undergoing import file operations"));
        EXPECT_FALSE(isBusy(DeviceWork_FirmwareUpgrade));
        files->importUDiskFile(0, false);
        EXPECT_EQ(log.count("The device is undergoing import file operations"), 2u);
        EXPECT_EQ(files->getImportStatus(), 1) << "the import holding the turn keeps its state";
    }

    JobTurn::Claim upgrade = turn.tryTake(EJobKind::ChipUpgrade);
    ASSERT_TRUE(upgrade);
    zelvotest::LogCapture log;
    files->importUDiskFile(0, false);
    EXPECT_TRUE(log.contains("some chips is upgrading!!!"));
    EXPECT_EQ(files->getImportStatus(), CUpgradeFileManager::Import_Failed) << "its host reads that it did not run";
    EXPECT_EQ(files->getFwCheckResult(), FwCheck_Accepted) << "the upgrade's package is still the one checked";
    EXPECT_FALSE(isBusy(DeviceWork_UDiskImport));
    EXPECT_EQ(files->startUDiskFwUpgrade({{16, 0x18, 0, 1, 0}}, 7, {}), EChipSelection::Busy);
    EXPECT_EQ(log.count("some chips is upgrading!!!"), 2u);
    upgrade.release();

    importPackage("p.fw");
    EXPECT_EQ(files->getImportStatus(), 1) << "the turn given back, the import runs";
    EXPECT_TRUE(turn.holders(~0u).empty());
}

TEST_F(UpgradeFileManagerTest, TheChipListKeepsTheBestStatePerChipAndExpandsLinkedChips) {
    // Input boards whose class-1 chip 0 has code 5, sizes 64 KiB and 128 KiB.
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        for (auto [slot, units] : {std::pair<uint16_t, uint16_t>{16, 1}, {17, 2}}) {
            tagSBoardAnswer a = devtest::makeAnswer(slot, 0x18);
            a.versionValid = 1;
            a.versionF = 5;
            a.versionC = units;
            tagSBoardChangeRecord record;
            sim->updateSubBoardSimulator(a, record);
        }
    }
    const FwChipImage notCompatible = inputChip(9, 65536, 1);  // 6 on both
    const FwChipImage small = inputChip(5, 65536, 2);          // 0 on 16, 4 on 17
    for (bool reversed : {false, true}) {
        FwPackageBuilder p;
        if (reversed)
            p.chip(small).chip(notCompatible);
        else
            p.chip(notCompatible).chip(small);
        ASSERT_TRUE(p.writeTo(root.path() + "/p.fw"));
        ASSERT_TRUE(files->parseUpgradeFile(root.path() + "/p.fw"));
        const std::vector<tagSUpgradeChipInfo> list = files->getUpgradeChipList();
        ASSERT_EQ(list.size(), 2u) << reversed;
        EXPECT_EQ(+list[0].slot, 16);
        EXPECT_EQ(+list[0].slotState, 0) << "an upgradeable block wins";
        EXPECT_EQ(list[0].majorVersion, 2);
        EXPECT_EQ(+list[1].slot, 17);
        EXPECT_EQ(+list[1].slotState, 6) << "not compatible wins over a size mismatch";
        EXPECT_EQ(list[1].majorVersion, 1);
        EXPECT_EQ(list[1].chipType, 1);
    }

    // The FPGAs of a 0x21 board are one set: one block lists chips 0 to 3.
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        auto* board = static_cast<CSubBoardSimulator*>(sim->createSubBoard(18, 18, 0x21, 0, 4, 1, 0, 0));
        board->addChipListEntry(0, 0, 2);
        tagSChipVersionInfo chip{};
        chip.chipType = 2;
        chip.chipIdx = 0;
        chip.version8 = 3;
        board->updateChipVersion(chip);
    }
    FwChipImage fpga;
    fpga.boardType = 0x21;
    fpga.chipTypeCode = 0;  // class 2
    fpga.compatibility = 3;
    fpga.svn = 77;
    fpga.patternSize = 100;
    FwPackageBuilder linked;
    linked.chip(fpga);
    ASSERT_TRUE(linked.writeTo(root.path() + "/linked.fw"));
    ASSERT_TRUE(files->parseUpgradeFile(root.path() + "/linked.fw"));
    const std::vector<tagSUpgradeChipInfo> list = files->getUpgradeChipList();
    ASSERT_EQ(list.size(), 4u);
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].chipIdx, i);
        EXPECT_EQ(+list[i].slot, 18);
        EXPECT_EQ(list[i].chipType, 2);
        EXPECT_EQ(+list[i].svn, 77);
        EXPECT_EQ(+list[i].slotState, 0);
    }
}

TEST_F(UpgradeFileManagerTest, FilesCompareByTheirBytes) {
    const std::string a = root.path() + "/a", b = root.path() + "/b";
    zelvotest::writeFile(a, "");
    zelvotest::writeFile(b, "");
    EXPECT_TRUE(files->compareFiles(a, b)) << "two empty files";
    zelvotest::writeFile(a, std::string(10000, 'x'));
    EXPECT_TRUE(files->compareFiles(a, a));
    zelvotest::LogCapture log;
    EXPECT_FALSE(files->compareFiles(a, b));
    EXPECT_TRUE(log.contains("len not equal!"));
    std::string other(10000, 'x');
    other[9000] = 'y';
    zelvotest::writeFile(b, other);
    EXPECT_FALSE(files->compareFiles(a, b));
    EXPECT_TRUE(log.contains("file content not equal!"));
    EXPECT_FALSE(files->compareFiles(root.path() + "/none", a));
    EXPECT_TRUE(log.contains("file1 is empty!"));
}

// The chip blocks a selection is matched against are those of the package's
// last parse, which holds the file it read: selections read none of it, a
// package renamed over it behind the service's back is neither read nor
// offered (the blocks still read the parsed bytes) until a door parses it,
// and a write into the parsed file itself withdraws its chips.
TEST_F(UpgradeFileManagerTest, ChipBlocksAreThoseOfTheLastParseAndReadTheFileItOpened) {
    auto chipOf = [](uint16_t major, uint8_t fill) {
        FwChipImage c = inputChip(1, 0, major);
        c.data.assign(1u << 20, fill);
        return c;
    };
    FwPackageBuilder first;
    first.chip(chipOf(1, 0x11));
    FwPackageBuilder second;
    second.introduce("moves the image").chip(chipOf(2, 0x22));
    const std::string path = staged();
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(first.writeTo(path));
    ASSERT_EQ(files->parseUpgradeFile(path), FwCheck_Accepted);
    const auto parsed = files->getChipBlocks(CUpgradeFileManager::kPackageTarget);
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_NE(parsed[0]->package, nullptr);

    // What a block's image reads, through the package it holds.
    auto imageByte = [](const std::shared_ptr<const tagSFwChipBlock>& block, uint64_t at) {
        uint8_t byte = 0;
        EXPECT_EQ(block->package->readAt(block->imageStart + at, &byte, 1), 1u);
        return byte;
    };
    // Selections read none of the package: 20 of the unchanged file, then
    // 20 after another package was renamed over it.
    auto selectionsRead = [&](const char* context) {
        zelvotest::LogCapture log;
        const auto readBefore = zelvotest::processIoCount(::getpid(), "rchar:");
        EXPECT_TRUE(readBefore);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(files->getChipBlocks(CUpgradeFileManager::kPackageTarget), parsed) << context;
        const uint64_t read = zelvotest::processIoCount(::getpid(), "rchar:").value_or(0) - readBefore.value_or(0);
        EXPECT_LT(read, first.size() / 4) << context;
        EXPECT_FALSE(log.contains("CFwFileUnpack::unpackFw")) << context;
    };
    selectionsRead("20 selections of an unchanged package");
    ASSERT_TRUE(second.writeTo(path + ".new"));
    fs::rename(path + ".new", path);
    selectionsRead("20 selections after a package was renamed over it");
    EXPECT_EQ(imageByte(parsed[0], 1000), 0x11) << "a block parsed before reads the new file";
    EXPECT_EQ(imageByte(parsed[0], (1u << 20) - 1), 0x11);

    // A door's parse of the package put in its place.
    ASSERT_EQ(files->parseUpgradeFile(path), FwCheck_Accepted);
    const auto again = files->getChipBlocks(CUpgradeFileManager::kPackageTarget);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->head.versionMajor, 2) << "the package put in its place is parsed";
    EXPECT_NE(again[0]->imageStart, parsed[0]->imageStart);
    EXPECT_EQ(imageByte(again[0], 1000), 0x22);
    EXPECT_EQ(imageByte(parsed[0], 1000), 0x11);

    // Written in place, the same size: its chips are no longer offered, and
    // nothing of it is read to learn that.
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(again[0]->imageStart + 5));
        file.put('\x33');
    }
    {
        zelvotest::LogCapture log;
        EXPECT_TRUE(files->getChipBlocks(CUpgradeFileManager::kPackageTarget).empty());
        EXPECT_TRUE(log.contains("was written since it was parsed"));
        EXPECT_FALSE(log.contains("CFwFileUnpack::unpackFw"));
    }
    EXPECT_EQ(imageByte(again[0], 5), 0x33) << "the same file, written in place";
    // Another path is parsed as it comes (its CRC no longer fits).
    fs::copy_file(path, path + ".copy.fw");
    EXPECT_TRUE(files->getChipBlocks(path + ".copy.fw").empty());
    EXPECT_EQ(files->getFwCheckResult(), FwCheck_Corrupt);
}

// A package written into the parsed file with its size and write time set
// back: its change time tells, so its chips are withdrawn (until a door
// parses it) rather than flashed against the parse of the bytes before.
TEST_F(UpgradeFileManagerTest, APackageRewrittenInPlaceWithItsTimesSetBackIsNotOfferedByTheOldParse) {
    auto package = [](uint8_t fill) {
        FwChipImage c = inputChip(1, 0, 1);
        c.data.assign(64u << 10, fill);
        FwPackageBuilder b;
        b.chip(c);
        return b;
    };
    const std::string path = staged();
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(package(0x11).writeTo(path));
    ASSERT_EQ(files->parseUpgradeFile(path), FwCheck_Accepted);
    ASSERT_EQ(files->getChipBlocks(CUpgradeFileManager::kPackageTarget).size(), 1u);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string other = root.path() + "/other.fw";
    ASSERT_TRUE(package(0x44).writeTo(other));
    const std::string bytes = zelvotest::readFile(other);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(before.st_size));
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_ino, before.st_ino) << "written in place";
    zelvotest::LogCapture log;
    EXPECT_TRUE(files->getChipBlocks(CUpgradeFileManager::kPackageTarget).empty());
    EXPECT_TRUE(log.contains("was written since it was parsed"));
    // A door's parse reads what is there now.
    ASSERT_EQ(files->parseUpgradeFile(path), FwCheck_Accepted);
    const auto again = files->getChipBlocks(CUpgradeFileManager::kPackageTarget);
    ASSERT_EQ(again.size(), 1u);
    uint8_t byte = 0;
    EXPECT_EQ(again[0]->package->readAt(again[0]->imageStart, &byte, 1), 1u);
    EXPECT_EQ(byte, 0x44);
}

TEST_F(UpgradeFileManagerTest, AHostsImportLeavesTheStagedPackageAloneWhileChipsUpgrade) {
    // The model's manager, as the application registers it.
    struct SRegistered {
        UpgradeFileManagerMaker previous = getUpgradeFileManagerMaker();
        SRegistered() { setUpgradeFileManagerMaker(&CUpgradeFileManager::make); }
        ~SRegistered() { setUpgradeFileManagerMaker(previous); }
    } registered;
    CUpgradeFileManager* model = CUpgradeFileManager::fromModel();
    ASSERT_NE(model, nullptr);
    const auto progress = [] {
        zelvo::ModelLock lock(zelvo::modelMutex());
        return CDeviceSimulatorHelper::getInstance()->getProcessorParam().getFileProgressInfo({});
    };
    // Each import runs as the service runs it: with its host's record begun.
    const auto runImport = [](void (CProcessInfoHandle::*work)(), uint8_t type) {
        tagSProcessParam param;
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            param.progress =
                CDeviceSimulatorHelper::getInstance()->getProcessorParam().beginFileProgress(tagSRequesterLink{}, type, 255, 255);
        }
        CProcessInfoHandle handle;
        handle.setCallback([] {}, param);
        (handle.*work)();
    };
    const CConfigure config;
    FwPackageBuilder first;
    first.chip(inputChip(1, 10));
    FwPackageBuilder second;
    second.chip(inputChip(1, 700, 2));
    ASSERT_TRUE(first.writeTo(config.getWebUpgradeDir() + "upgrade.fw"));
    runImport(&CProcessInfoHandle::importUpgradeFile, 0);
    const std::string kept = zelvotest::readFile(staged());
    ASSERT_TRUE(kept == zelvotest::readFile(config.getWebUpgradeDir() + "upgrade.fw"));
    EXPECT_EQ(model->getFwCheckResult(), FwCheck_Accepted);
    EXPECT_EQ(progress().processResult, 0);

    // A host's start claimed the upgrade of chips of the staged package.
    busy(DeviceWork_FirmwareUpgrade, true);
    zelvotest::LogCapture log;
    ASSERT_TRUE(second.writeTo(config.getWebUpgradeDir() + "upgrade.fw"));
    runImport(&CProcessInfoHandle::importUpgradeFile, 0);
    EXPECT_TRUE(zelvotest::readFile(staged()) == kept) << "the package the chips are written from is replaced";
    EXPECT_EQ(progress().transferResult, 14);
    EXPECT_EQ(progress().processResult, 5) << "the new file was not checked: no success";
    EXPECT_TRUE(log.contains("some chips is upgrading!!!"));
    zelvotest::writeFile(config.getWebFrontBoardUpgradeDir() + "/logo.bmp", "BM");
    runImport(&CProcessInfoHandle::importLogoFileInfo, 1);
    EXPECT_TRUE(zelvotest::readFile(staged()) == kept) << "a logo import emptied the folder";
    EXPECT_EQ(progress().transferResult, 14);
    busy(DeviceWork_FirmwareUpgrade, false);

    runImport(&CProcessInfoHandle::importUpgradeFile, 0);
    EXPECT_TRUE(zelvotest::readFile(staged()) == zelvotest::readFile(config.getWebUpgradeDir() + "upgrade.fw"));
    EXPECT_EQ(progress().processResult, 0);
}
