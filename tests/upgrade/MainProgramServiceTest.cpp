// The main program upgraded on the running service the way a host does it:
// a U-disk package whose main-board class-3 chip 0 image is the program's
// archive, imported (00a101) and selected (00a102) while a registered host
// follows the chip in block 0x6d. A good archive is staged in the update
// folder; a broken trailer, members leaving the target and a ZIP are refused
// with their codes and leave the staged program as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
            {"checksum.fw", zelvotest::tarGz({script, {"program/app.bin", mainProgramWithTrailer(1)}})},
            {"dotdot.fw", zelvotest::tarGz({script, {"program/app.bin", "replaced"}, {"../../x", "out"}})},
            {"absolute.fw", zelvotest::tarGz({script, {"program/app.bin", "replaced"}, {"/tmp/x", "out"}})},
            {"zip.fw", zelvotest::archiveBytes({script, {"program/app.bin", mainProgramWithTrailer()}},
                                               ArchiveFormat::Zip)},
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
            return result;
        }
        size_t blocks = listener.mark();
        EXPECT_TRUE(service->connect().send(zelvotest::uDiskImportCommand(uint16_t(listed - names.begin()))));
        const auto imported = listener.waitFor(0x6e, blocks, [](const Bytes& b) { return b[14] == 1 && b[15] == 0; });
        EXPECT_EQ(imported.code, 0x6e) << "import of " << name;

        const size_t output = service->mark();
        blocks = listener.mark();
        EXPECT_TRUE(service->connect().send(zelvotest::chipSelectionCommand({kMainProgram})));
        // The record of an earlier run may come first: the run's end follows a running report.
        bool running = false;
        const auto done = listener.waitFor(0x6d, blocks, [&](const Bytes& b) {
            const zelvotest::ChipProgress p = zelvotest::chipProgressOf(b, kMainProgram);
            running = running || (p.present && p.code == 255);
            return running && p.present && p.code != 255;
        }, 120s);
        EXPECT_TRUE(service->waitForOutputSince(output, "CUpgradeManager upgrade done", 120s));
        result.final = zelvotest::chipProgressOf(done.bytes, kMainProgram);
        result.lines = service->outputSince(output);
        return result;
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
