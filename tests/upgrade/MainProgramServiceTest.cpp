// The main program upgraded on the running service the way a host does it:
// a U-disk package whose main-board class-3 chip 0 image is the program's
// archive, imported (00a101) and selected (00a102) while a registered host
// follows the chip in block 0x6d. A good archive is staged in the update
// folder; a broken trailer, members leaving the target and a ZIP are refused
// with their codes and leave the staged program as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/protocol/HostFrames.h"
#include "tests/support/AppArchiveBuilder.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"
#include "tests/support/UpgradeHost.h"
#include "tests/support/UploadListener.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::ArchiveFormat;
using zelvotest::ArchiveMember;
using zelvotest::Bytes;
using zelvotest::mainProgramWithTrailer;

namespace {

constexpr const char* kUpdateDir = "/data/local/videoProcessor/update";
const zelvotest::UpgradeChipKey kMainProgram{0xF0, 0xF0, 3, 0};
const std::string kScript = "#!/bin/sh\necho staged\n";
const std::string kOtherScript = "#!/bin/sh\necho other\n";
// Every report of a chip is logged; the final one at 100 %.
constexpr const char* kFinalReportLine = "sendStatusColorAdept percent:100,";
constexpr const char* kSucceedLine = "CRKMainFwUpgrade upgrade succeed";

struct UpgradeRun {
    zelvotest::ChipProgress final;
    std::string lines;  // the service's output while it ran
};

class MainProgramService : public testing::Test {
protected:
    // The packages on the disk, by name: the chip's image.
    static std::vector<std::pair<std::string, std::vector<uint8_t>>> packages() {
        const ArchiveMember script{"update.sh", kScript};
        return {
            {"good.fw", zelvotest::tarGz({script, {"program/app.bin", mainProgramWithTrailer()}})},
            {"other.fw", zelvotest::tarGz({{"update.sh", kOtherScript}, {"program/other.bin", mainProgramWithTrailer()}})},
            {"checksum.fw", zelvotest::tarGz({script, {"program/app.bin", mainProgramWithTrailer(1)}})},
            {"dotdot.fw", zelvotest::tarGz({script, {"program/app.bin", "replaced"}, {"../../x", "out"}})},
            {"absolute.fw", zelvotest::tarGz({script, {"program/app.bin", "replaced"}, {"/tmp/x", "out"}})},
            {"zip.fw", zelvotest::archiveBytes({script, {"program/app.bin", mainProgramWithTrailer()}},
                                               ArchiveFormat::Zip)},
            // A few hundred bytes that unpack to 2 GiB.
            {"huge.fw", zelvotest::tarGz({script,
                                          {"program/app.bin", mainProgramWithTrailer()},
                                          {"program/zeros", "end", AE_IFREG, {}, 2ull << 30}})},
            // The second program file is not this processor's.
            {"twobins.fw", zelvotest::tarGz({script,
                                             {"program/a.bin", mainProgramWithTrailer()},
                                             {"program/z.bin", mainProgramWithTrailer(1)}})},
            // Members beside the program are no part of it.
            {"extras.fw", zelvotest::tarGz({script,
                                            {"program/app.bin", mainProgramWithTrailer()},
                                            {"logo.bmp", "the package's logo"},
                                            {"Quend.upgrade.fw", "not a package"},
                                            {"notes.txt", "x"}})},
        };
    }

    static void SetUpTestSuite() {
        service = std::make_unique<zelvotest::RestartableService>();
        disk = std::make_unique<zelvotest::UDiskPlug>(service->root().path());
        for (const auto& [name, image] : packages()) {
            zelvotest::FwChipImage chip;
            chip.boardType = kMainProgram.boardType;
            chip.chipTypeCode = 2;  // class 3
            chip.chipIdx = kMainProgram.chipIdx;
            chip.data = image;
            ASSERT_TRUE(zelvotest::FwPackageBuilder().chip(chip).writeTo(disk->folder() + "/" + name));
        }
        disk->mount();
        ASSERT_TRUE(service->start());
    }
    static void TearDownTestSuite() {
        service.reset();
        disk.reset();
    }

    // Imports the disk's package `name`, selects the main program and waits
    // for the end of the upgrade.
    UpgradeRun run(const std::string& name) {
        UpgradeRun result;
        zelvotest::UploadListener listener(service->tcpPort());
        size_t output = 0;
        size_t blocks = 0;
        if (!importAndSelect(name, listener, output, blocks)) return result;
        // The run is over once the device says no run is under way, and the
        // chip's record then holds its end. (An upload carries the block as it
        // is when it goes: a run that fails at once on a busy machine may never
        // be reported as running, so the reports cannot tell this run's end
        // from the last.)
        EXPECT_TRUE(zelvotest::waitForUpgradeRunEnd([&] { return service->connect(); }, 120s)) << service->outputSince(output);
        zelvotest::TcpHostClient host = service->connect();
        result.final = zelvotest::chipProgressOf(zelvotest::readDataBlock(host, 0x6d), kMainProgram);
        // The registered host is told of that end.
        const auto told = listener.waitFor(0x6d, blocks, [&](const Bytes& b) {
            const zelvotest::ChipProgress p = zelvotest::chipProgressOf(b, kMainProgram);
            return p.present && p.code == result.final.code && p.percent == result.final.percent;
        }, 120s);
        EXPECT_EQ(told.code, 0x6d) << "no report of the end of " << name;
        result.lines = service->outputSince(output);
        return result;
    }

    // Imports the disk's package `name` and selects the main program; `output`
    // and `blocks` are the service's and the listener's marks from before the
    // selection.
    bool importAndSelect(const std::string& name, zelvotest::UploadListener& listener, size_t& output,
                         size_t& blocks) {
        EXPECT_TRUE(listener.registered());
        std::vector<std::string> names;
        EXPECT_TRUE(zelvotest::waitUntil([&] {
            zelvotest::TcpHostClient host = service->connect();
            names = zelvotest::uDiskListNames(zelvotest::readDataBlock(host, 0x6f, 0));
            return names.size() == packages().size();
        }, 60s)) << "the disk's package list";
        const auto listed = std::find(names.begin(), names.end(), name);
        if (listed == names.end()) {
            ADD_FAILURE() << name << " is not listed";
            return false;
        }
        blocks = listener.mark();
        EXPECT_TRUE(service->connect().send(zelvotest::uDiskImportCommand(uint16_t(listed - names.begin()))));
        const auto imported = listener.waitFor(0x6e, blocks, [](const Bytes& b) { return b[14] == 1 && b[15] == 0; });
        EXPECT_EQ(imported.code, 0x6e) << "import of " << name;
        output = service->mark();
        blocks = listener.mark();
        // Handled once a later request on its link is answered (an accepted
        // selection answers nothing of its own): the run has then claimed
        // the device's firmware work.
        zelvotest::TcpHostClient host = service->connect();
        return zelvotest::exchange(host, zelvotest::chipSelectionCommand({kMainProgram})).empty();
    }

    std::string readStaged(const std::string& relative) const {
        return zelvotest::readFile(service->at(kUpdateDir) + "/" + relative);
    }
    // Every name under the update folder, sorted.
    std::vector<std::string> stagedNames() const {
        std::vector<std::string> names;
        const std::string top = service->at(kUpdateDir);
        for (const auto& entry : fs::recursive_directory_iterator(top))
            names.push_back(entry.path().string().substr(top.size() + 1));
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline std::unique_ptr<zelvotest::RestartableService> service;
    static inline std::unique_ptr<zelvotest::UDiskPlug> disk;
};

// The state of a path outside the data root, so that a test can tell it untouched.
struct OutsideFile {
    explicit OutsideFile(std::string p) : path(std::move(p)), existed(fs::exists(path)) {
        if (existed) bytes = zelvotest::readFile(path);
    }
    bool untouched() const { return fs::exists(path) == existed && (!existed || zelvotest::readFile(path) == bytes); }
    std::string path;
    bool existed;
    std::string bytes;
};

}  // namespace

TEST_F(MainProgramService, AGoodArchiveIsStagedAndBrokenOnesLeaveItAsItWas) {
    const UpgradeRun good = run("good.fw");
    ASSERT_TRUE(good.final.present) << good.lines;
    EXPECT_EQ(good.final.code, 0) << good.lines;
    EXPECT_EQ(good.final.percent, 10000);
    EXPECT_EQ(zelvotest::countOccurrences(good.lines, kFinalReportLine), 1u) << good.lines;
    EXPECT_EQ(zelvotest::countOccurrences(good.lines, kSucceedLine), 1u);
    EXPECT_EQ(readStaged("update.sh"), kScript);
    EXPECT_EQ(readStaged("program/app.bin"), mainProgramWithTrailer());
    const std::vector<std::string> staged = stagedNames();
    EXPECT_EQ(staged, (std::vector<std::string>{"Quend.upgrade.fw", "program", "program/app.bin", "update.sh"}))
        << "the package stays beside the program";

    const OutsideFile tmpX("/tmp/x");
    struct Case {
        const char* package;
        uint8_t code;
        const char* line;
    } cases[] = {
        {"checksum.fw", 1, "checkMainBoardProgramValidity Failed checkSum"},
        {"dotdot.fw", 3, "unzip rk Upgrade file failed"},
        {"absolute.fw", 3, "unzip rk Upgrade file failed"},
        {"zip.fw", 2, "CRKMainFwUpgrade error : upgrade file format not supported"},
    };
    for (const Case& c : cases) {
        const UpgradeRun failed = run(c.package);
        ASSERT_TRUE(failed.final.present) << c.package << "\n" << failed.lines;
        EXPECT_EQ(failed.final.code, c.code) << c.package;
        EXPECT_EQ(failed.final.percent, 10000) << c.package;
        EXPECT_EQ(zelvotest::countOccurrences(failed.lines, kFinalReportLine), 1u) << c.package << "\n" << failed.lines;
        EXPECT_EQ(zelvotest::countOccurrences(failed.lines, c.line), 1u) << c.package << "\n" << failed.lines;
        EXPECT_EQ(zelvotest::countOccurrences(failed.lines, kSucceedLine), 0u) << c.package;
        EXPECT_EQ(readStaged("program/app.bin"), mainProgramWithTrailer()) << c.package << ": staged program changed";
        EXPECT_EQ(readStaged("update.sh"), kScript) << c.package;
        EXPECT_EQ(stagedNames(), staged) << c.package;
        for (const char* outside : {"/data/local/x", "/data/x", "/data/local/videoProcessor/x", "/tmp/x", "/x"})
            EXPECT_FALSE(fs::exists(service->at(outside))) << c.package << " wrote " << outside;
        EXPECT_FALSE(fs::exists(service->at("/data/local/videoProcessor/update.unpack"))) << c.package;
        EXPECT_TRUE(tmpX.untouched()) << c.package << " wrote /tmp/x";
    }
}

// Two packages that carry more than they are checked for: every program file
// is checked, and only the script and the program folder are installed.
TEST_F(MainProgramService, EveryProgramFileIsCheckedAndOnlyTheProgramIsInstalled) {
    ASSERT_EQ(run("good.fw").final.code, 0);
    zelvotest::writeFile(service->at(kUpdateDir) + "/logo.bmp", "the staged logo");

    const UpgradeRun twoBins = run("twobins.fw");
    EXPECT_EQ(twoBins.final.code, 1) << twoBins.lines;
    EXPECT_EQ(zelvotest::countOccurrences(twoBins.lines, "checkMainBoardProgramValidity Failed checkSum"), 1u);
    EXPECT_FALSE(fs::exists(service->at(kUpdateDir) + "/program/a.bin")) << "a refused program is not staged";
    EXPECT_EQ(readStaged("program/app.bin"), mainProgramWithTrailer());

    const UpgradeRun extras = run("extras.fw");
    EXPECT_EQ(extras.final.code, 0) << extras.lines;
    EXPECT_EQ(readStaged("logo.bmp"), "the staged logo") << "the package's logo replaced the staged one";
    EXPECT_NE(readStaged("Quend.upgrade.fw"), "not a package");
    EXPECT_FALSE(fs::exists(service->at(kUpdateDir) + "/notes.txt"));
    EXPECT_EQ(zelvotest::countOccurrences(extras.lines, "is no part of a main program, not installed"), 3u)
        << extras.lines;
    fs::remove(service->at(kUpdateDir) + "/logo.bmp");
}

// An archive that unpacks to more than the bound is refused before its data
// is written, whatever it declares or holds.
TEST_F(MainProgramService, AnArchiveUnpackingPastItsBoundIsRefusedBeforeWriting) {
    ASSERT_EQ(run("good.fw").final.code, 0);
    const UpgradeRun huge = run("huge.fw");
    ASSERT_TRUE(huge.final.present) << huge.lines;
    EXPECT_EQ(huge.final.code, 3) << huge.lines;
    EXPECT_EQ(zelvotest::countOccurrences(huge.lines, "unzip rk Upgrade file failed: archive unpacks to more than"), 1u)
        << huge.lines;
    EXPECT_EQ(readStaged("program/app.bin"), mainProgramWithTrailer());
    EXPECT_FALSE(fs::exists(service->at(kUpdateDir) + "/program/zeros"));
    EXPECT_FALSE(fs::exists(service->at("/data/local/videoProcessor/update.unpack")));
}

// A selection command shorter than its payload imports nothing: before, it
// read as entry 0 of the list.
TEST_F(MainProgramService, AnImportCommandWithoutItsSelectionIsRefused) {
    const size_t output = service->mark();
    ASSERT_TRUE(service->connect().send(hostframes::command(0x00a101, {})));
    ASSERT_TRUE(service->waitForOutputSince(output, "CHostToArmFrame00a101: 0 payload bytes, its fields need 3: refused"));
    const UpgradeRun good = run("good.fw");
    EXPECT_EQ(good.final.code, 0);
    const std::string lines = service->outputSince(output);
    EXPECT_EQ(zelvotest::countOccurrences(lines, "upgradeFilePathInUDisk:"), 1u) << lines;
    EXPECT_EQ(zelvotest::countOccurrences(lines, "The device is undergoing import file operations"), 0u) << lines;
}

// Under working mode 2 (no monitoring) an upgrade pauses monitoring and
// leaves it off at its end.
TEST_F(MainProgramService, TheEndOfAnUpgradeRestoresWhatTheWorkingModeAsks) {
    const size_t output = service->mark();
    zelvotest::TcpHostClient host = service->connect();
    zelvotest::exchange(host, hostframes::command(0x006801, {2}));
    ASSERT_TRUE(service->waitForOutputSince(output, "monitorSwitchFun switch flag: 0"));
    const UpgradeRun good = run("good.fw");
    EXPECT_EQ(good.final.code, 0);
    EXPECT_EQ(zelvotest::countOccurrences(good.lines, "monitorSwitchFun switch flag: 1"), 0u) << good.lines;
    EXPECT_GE(zelvotest::countOccurrences(good.lines, "monitorSwitchFun switch flag: 0"), 1u) << good.lines;

    const size_t back = service->mark();
    zelvotest::exchange(host, hostframes::command(0x006801, {0}));
    ASSERT_TRUE(service->waitForOutputSince(back, "monitorSwitchFun switch flag: 1"));
    const UpgradeRun again = run("good.fw");
    EXPECT_EQ(zelvotest::countOccurrences(again.lines, "monitorSwitchFun switch flag: 1"), 1u) << again.lines;
}

namespace {

constexpr const char* kWebFirmware = "/data/local/web/upgrade/upgrade.fw";
constexpr const char* kWebLogo = "/data/local/web/frontBoardUpgrade/logo.bmp";
constexpr uint8_t kImportRunning = 255;  // the import block's result while an import runs

// The file import result of block 0x78: transfer and processing result.
struct ImportResult {
    int transfer = -1;
    int processing = -1;
};

}  // namespace

// The web imports: a logo import adds the logo and nothing else; a firmware
// import without a file, with a FIFO or with a link is refused and leaves
// every staged file as it was; nothing outside the data root is read.
TEST_F(MainProgramService, AWebImportReplacesOnlyWhatItBringsAndRefusesAllButRegularFiles) {
    ASSERT_EQ(run("good.fw").final.code, 0);
    fs::remove(service->at(kUpdateDir) + "/logo.bmp");
    auto staged = [&] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string& name : stagedNames()) {
            const std::string path = service->at(kUpdateDir) + "/" + name;
            files.emplace_back(name, fs::is_regular_file(path) ? zelvotest::readFile(path) : "");
        }
        return files;
    };
    // An import has ended when its block no longer says it runs: a logo
    // import's transfer, a firmware import's processing (their lines are
    // rate-limited: imports back to back log one).
    auto import = [&](uint8_t type) {
        const size_t output = service->mark();
        zelvotest::TcpHostClient host = service->connect();
        // Taken, and marked running, once the round trip behind it returns.
        zelvotest::exchange(host, hostframes::command(0x001c01, {type, 1, 0}));
        const size_t endsAt = type == 2 ? 21 : 29;
        ImportResult result;
        EXPECT_TRUE(zelvotest::waitUntil([&] {
            zelvotest::TcpHostClient reader = service->connect();
            const Bytes block = zelvotest::readDataBlock(reader, 0x78);
            if (block.size() < 33 || block[endsAt] == kImportRunning) return false;
            result.transfer = block[21] | block[22] << 8;
            result.processing = block[29] | block[30] << 8;
            return true;
        }, 60s)) << "import type " << int(type) << "\n" << service->outputSince(output);
        return result;
    };
    fs::create_directories(fs::path(service->at(kWebFirmware)).parent_path());
    fs::create_directories(fs::path(service->at(kWebLogo)).parent_path());
    fs::remove(service->at(kWebFirmware));
    fs::remove(service->at(kWebLogo));

    zelvotest::writeFile(service->at(kWebLogo), "a logo");
    auto before = staged();
    EXPECT_EQ(import(2).transfer, 0);
    before.emplace_back("logo.bmp", "a logo");
    std::sort(before.begin(), before.end());
    EXPECT_EQ(staged(), before) << "a logo import adds the logo and keeps the rest";
    fs::remove(service->at(kWebLogo));

    EXPECT_EQ(import(0).transfer, 14) << "no file";
    EXPECT_EQ(staged(), before);

    ASSERT_EQ(::mkfifo(service->at(kWebFirmware).c_str(), 0600), 0);
    EXPECT_EQ(import(0).transfer, 14) << "a FIFO";
    EXPECT_EQ(staged(), before);
    fs::remove(service->at(kWebFirmware));
    ASSERT_EQ(::mkfifo(service->at(kWebLogo).c_str(), 0600), 0);
    EXPECT_EQ(import(2).transfer, 14) << "a FIFO";
    EXPECT_EQ(staged(), before);
    fs::remove(service->at(kWebLogo));

    // A logo past what a logo may be (2,880,000 bytes) is not copied at all.
    zelvotest::writeFile(service->at(kWebLogo), "");
    ASSERT_EQ(::truncate(service->at(kWebLogo).c_str(), 2880001), 0);
    EXPECT_EQ(import(2).transfer, 14) << "too large";
    EXPECT_NE(service->output().find("refused: 2880001 bytes, beyond the limit of 2880000"), std::string::npos);
    EXPECT_EQ(staged(), before);
    fs::remove(service->at(kWebLogo));

    const std::string outside = service->root().path() + "/../outside-" + std::to_string(::getpid());
    zelvotest::writeFile(outside, "a file outside the data root");
    fs::create_symlink(outside, service->at(kWebFirmware));
    fs::create_symlink(outside, service->at(kWebLogo));
    EXPECT_EQ(import(0).transfer, 14) << "a link";
    EXPECT_EQ(import(2).transfer, 14) << "a link";
    EXPECT_EQ(staged(), before);
    fs::remove(service->at(kWebFirmware));
    fs::remove(service->at(kWebLogo));
    fs::remove(outside);
    fs::remove(service->at(kUpdateDir) + "/logo.bmp");
}

namespace {

// Sends `count` firmware imports of the web folder's file back to back on one
// connection, each asking for the immediate answer, and waits until each has
// either reported its end to the hosts under its own serial (block 0x6e: the
// check result each report carries, byte 15) or been answered busy (13: one
// firmware import of a host waits for its turn at a time, and a repeat sent
// meanwhile is refused); collects the service's output meanwhile. The log
// tells of repeated imports once a second, the reports of every one.
struct SImportBurst {
    std::vector<uint8_t> checks;
    size_t busy = 0;  // answered 13
    std::string lines;
    size_t countOf(uint8_t check) const { return size_t(std::count(checks.begin(), checks.end(), check)); }
};

SImportBurst importFirmwareBurst(zelvotest::RestartableService& service, zelvotest::UploadListener& listener,
                                 int count) {
    const size_t output = service.mark();
    const size_t since = listener.mark();
    zelvotest::TcpHostClient host = service.connect();
    Bytes burst;
    std::vector<Bytes> requests;
    for (int i = 0; i < count; ++i) {
        requests.push_back(hostframes::asking(0x001c01, {0, 1, 0}, uint16_t(0x5100 + i)));
        burst.insert(burst.end(), requests.back().begin(), requests.back().end());
    }
    EXPECT_TRUE(host.send(burst));
    SImportBurst result;
    Bytes answers;
    EXPECT_TRUE(zelvotest::waitUntil([&] {
        const Bytes got = host.receiveFor(std::chrono::milliseconds(50));
        answers.insert(answers.end(), got.begin(), got.end());
        result.busy = 0;
        for (const Bytes& request : requests) {
            const Bytes answer = zelvotest::immediateAnswerTo(answers, request);
            if (answer.size() == 36 && (answer[20] | answer[21] << 8) == 13) ++result.busy;
        }
        const auto blocks = listener.blocks();
        result.checks.clear();
        for (auto b = blocks.begin() + static_cast<std::ptrdiff_t>(since); b != blocks.end(); ++b)
            if (b->code == 0x6e && b->bytes.size() > 15) result.checks.push_back(b->bytes[15]);
        return result.checks.size() + result.busy >= size_t(count);
    }, 120s)) << service.outputSince(output);
    result.lines = service.outputSince(output);
    // The first runs, and the second waits behind it (no other of the host's
    // waits then): a back-to-back repeat still runs.
    EXPECT_GE(result.checks.size(), size_t(std::min(count, 2))) << result.busy << " answered busy\n" << result.lines;
    return result;
}

}  // namespace

// A host repeating the firmware import of the file the web server left has
// it copied once: imports sent together wait for the first and find its
// staged copy, as do those after, until the file changes (each 19-byte
// request copied and compared up to 2 GiB otherwise).
TEST_F(MainProgramService, RepeatedImportsOfAnUnchangedFileCopyItOnce) {
    constexpr size_t kFileBytes = 16u << 20;
    constexpr int kImports = 8;
    const std::string file = service->at(kWebFirmware);
    fs::create_directories(fs::path(file).parent_path());
    zelvotest::writeFile(file, std::string(kFileBytes, 'x'));  // no package: each import's check refuses it
    zelvotest::UploadListener listener(service->tcpPort());
    ASSERT_TRUE(listener.registered());
    auto importAll = [&](int count) { importFirmwareBurst(*service, listener, count); };
    const auto before = zelvotest::processIoCount(service->pid(), "wchar:");
    ASSERT_TRUE(before);
    importAll(kImports);
    importAll(kImports);
    const uint64_t written = zelvotest::processIoCount(service->pid(), "wchar:").value_or(0) - *before;
    EXPECT_LT(written, 2 * kFileBytes) << 2 * kImports << " imports of an unchanged file";
    const std::string kept = service->at(kUpdateDir) + "/Quend.upgrade.fw";
    EXPECT_EQ(fs::file_size(kept), kFileBytes);

    // The web server writes another file: the next import stages it.
    zelvotest::writeFile(file, std::string(kFileBytes, 'y'));
    importAll(1);
    EXPECT_EQ(zelvotest::readFile(kept), std::string(kFileBytes, 'y'));
    fs::remove(file);
}

// Repeated imports of an unchanged package have its CRC checked once: the
// check reads the whole package, for each 19-byte request otherwise. Imports
// sent together share the check that runs, each still answers with the
// package's result, and a package written anew is checked again.
TEST_F(MainProgramService, RepeatedImportsOfAnUnchangedPackageCheckItOnce) {
    constexpr int kImports = 8;
    const std::string file = service->at(kWebFirmware);
    fs::create_directories(fs::path(file).parent_path());
    zelvotest::FwChipImage chip;
    chip.boardType = kMainProgram.boardType;
    chip.chipTypeCode = 2;  // class 3
    chip.chipIdx = kMainProgram.chipIdx;
    chip.patternSize = 16u << 20;
    zelvotest::FwPackageBuilder good;
    good.chip(chip);
    zelvotest::FwPackageBuilder corrupt = good;
    corrupt.flipByte(good.imageOffset(0) + 1000);
    ASSERT_TRUE(good.writeTo(file));
    zelvotest::UploadListener listener(service->tcpPort());
    ASSERT_TRUE(listener.registered());
    auto processingResult = [&] {
        zelvotest::TcpHostClient reader = service->connect();
        const Bytes block = zelvotest::readDataBlock(reader, 0x78);
        return block.size() < 33 ? -1 : block[29] | block[30] << 8;
    };
    constexpr uint8_t kAccepted = 0;
    constexpr uint8_t kNoResultYet = 255;

    EXPECT_EQ(importFirmwareBurst(*service, listener, 1).countOf(kAccepted), 1u);
    const auto before = zelvotest::processIoCount(service->pid(), "rchar:");
    ASSERT_TRUE(before);
    SImportBurst burst = importFirmwareBurst(*service, listener, kImports);
    const SImportBurst again = importFirmwareBurst(*service, listener, kImports);
    burst.checks.insert(burst.checks.end(), again.checks.begin(), again.checks.end());
    const uint64_t read = zelvotest::processIoCount(service->pid(), "rchar:").value_or(0) - *before;
    EXPECT_LT(read, good.size()) << 2 * kImports << " imports of an unchanged package";
    // An import that starts while another's report waits to be sent resets
    // what that report shows ("no result yet"); none may show a failure.
    EXPECT_EQ(burst.countOf(kAccepted) + burst.countOf(kNoResultYet), burst.checks.size()) << burst.lines << again.lines;
    // Each burst's first two run (the rest may be answered busy); the last
    // to end shows the package's result.
    EXPECT_GE(burst.countOf(kAccepted), 2u) << burst.lines << again.lines;
    EXPECT_EQ(processingResult(), 0);

    // The same size, another byte: staged anew and refused.
    ASSERT_TRUE(corrupt.writeTo(file));
    burst = importFirmwareBurst(*service, listener, 2);
    EXPECT_EQ(burst.countOf(kAccepted), 0u) << burst.lines;
    EXPECT_EQ(processingResult(), 5);
    // The staged copy changed in place: checked again.
    ASSERT_TRUE(good.writeTo(file));
    EXPECT_EQ(importFirmwareBurst(*service, listener, 1).countOf(kAccepted), 1u);
    const std::string kept = service->at(kUpdateDir) + "/Quend.upgrade.fw";
    {
        std::fstream staged(kept, std::ios::binary | std::ios::in | std::ios::out);
        staged.seekp(std::streamoff(good.imageOffset(0) + 1000));
        staged.put(char(~zelvotest::FwPackageBuilder::patternByte(1000)));
    }
    burst = importFirmwareBurst(*service, listener, 1);
    EXPECT_EQ(burst.countOf(kAccepted), 1u) << "restaged from the web folder's file\n" << burst.lines;
    EXPECT_EQ(zelvotest::readFile(kept), zelvotest::readFile(file));
    fs::remove(file);
}

// The service killed (SIGKILL) in the middle of an install, the staged
// program removed and the new one not yet in its place (the process stopped
// there by its stop point): the next start completes the install and says so.
// Defined last: it restarts the suite's service.
TEST_F(MainProgramService, AStartCompletesAnInstallAKillCutShort) {
    ASSERT_EQ(run("good.fw").final.code, 0);
    const std::string stopFile = service->at("/platform/stop-at");
    zelvotest::writeFile(stopFile, "CRKMainFwUpgrade: removed program");
    {
        zelvotest::UploadListener listener(service->tcpPort());
        size_t output = 0;
        size_t blocks = 0;
        ASSERT_TRUE(importAndSelect("other.fw", listener, output, blocks));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return fs::exists(stopFile + ".reached"); }, 120s))
            << "the install never reached its stop point";
    }
    EXPECT_FALSE(fs::exists(service->at(kUpdateDir) + "/program")) << "stopped with the staged program removed";
    service->kill();
    ASSERT_TRUE(service->start());
    EXPECT_NE(service->output().find("an install was cut short after its files were checked"), std::string::npos);
    EXPECT_EQ(readStaged("update.sh"), kOtherScript);
    EXPECT_EQ(stagedNames(), (std::vector<std::string>{"Quend.upgrade.fw", "program", "program/other.bin", "update.sh"}));
    EXPECT_FALSE(fs::exists(service->at("/data/local/videoProcessor/update.new")));
}
