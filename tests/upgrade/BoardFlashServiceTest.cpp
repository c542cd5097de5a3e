// A chip of the emulated chassis upgraded on the running service the way a
// host does it: a package on a U disk, imported (00a101) and selected
// (00a102), while a registered host follows the chip in block 0x6d; and the
// same after the service was killed in the middle of the write.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FwPackageBuilder.h"
#include "tests/support/HostClient.h"
#include "tests/support/RunningService.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UDiskPlug.h"
#include "tests/support/UpgradeHost.h"
#include "tests/support/UploadListener.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvotest::Bytes;

namespace {

constexpr uint32_t kImageSize = 1u << 20;
constexpr uint32_t kChipAddress = 0x20000;
constexpr const char* kFlashFile = "/platform/flash/240-240-1-0.bin";
const zelvotest::UpgradeChipKey kMainBoardFpga{0xF0, 0xF0, 1, 0};
// The write is paced page by page as the board's flash takes it; on a loaded
// machine each page also waits for the CPU, so an upgrade of the 1 MiB image
// may take minutes. The waits end as soon as it has.
constexpr auto kUpgradeTime = std::chrono::minutes(10);

class BoardFlashService : public testing::Test {
protected:
    static void SetUpTestSuite() {
        service = std::make_unique<zelvotest::RestartableService>();
        const std::string root = service->root().path();
        // The main board's FPGA as a 1 MiB flash chip whose image starts at 128 KiB.
        fs::create_directories(root + "/platform");
        std::ofstream(root + "/platform/chassis.json")
            << R"({"flashChips": [{"slot": 240, "boardType": 240, "class": 1, "index": 0, "compat": 1, )"
            << R"("size": 1048576, "address": 131072}]})";
        disk = std::make_unique<zelvotest::UDiskPlug>(root);
        zelvotest::FwChipImage chip;
        chip.boardType = 0xF0;
        chip.chipTypeCode = 1;  // class 1
        chip.chipIdx = 0;
        chip.compatibility = 1;
        chip.patternSize = kImageSize;
        zelvotest::FwPackageBuilder package;
        package.chip(chip);
        ASSERT_TRUE(package.writeTo(disk->folder() + "/board.fw"));
        disk->mount();
        ASSERT_TRUE(service->start());
    }
    static void TearDownTestSuite() {
        service.reset();
        disk.reset();
    }

    // Imports the disk's package and selects the main board's FPGA; returns
    // a listener registered before the selection.
    std::unique_ptr<zelvotest::UploadListener> importAndSelect() {
        auto listener = std::make_unique<zelvotest::UploadListener>(service->tcpPort());
        EXPECT_TRUE(listener->registered());
        zelvotest::TcpHostClient host = service->connect();
        EXPECT_TRUE(zelvotest::waitUntil([&] {
            const Bytes list = zelvotest::readDataBlock(host, 0x6f, 0);
            return list.size() > 32 && list.at(12) == 1;
        }, 60s)) << "the disk's package list";
        size_t mark = listener->mark();
        EXPECT_TRUE(host.send(zelvotest::uDiskImportCommand(0)));
        const auto imported = listener->waitFor(0x6e, mark, [](const Bytes& b) { return b[14] == 1 && b[15] == 0; });
        EXPECT_EQ(imported.code, 0x6e) << "import of board.fw";
        // A report after the copy may still carry the check result of the
        // package imported before: the import has ended once the device is free.
        EXPECT_TRUE(zelvotest::waitUntil([&] { return zelvotest::noDeviceJobBusy(zelvotest::readDataBlock(host, 0x60)); },
                                         120s)) << "the import never freed the device";
        mark = listener->mark();
        EXPECT_TRUE(host.send(zelvotest::chipSelectionCommand({kMainBoardFpga})));
        return listener;
    }

    // The service's lines about the upgrade, for a failure's message.
    static std::string upgradeLines() {
        std::string out;
        std::istringstream text(service->output());
        for (std::string line; std::getline(text, line);)
            for (const char* key : {"Upgrade", "upgrade", "Flash", "flash", "Erase", "earse", "canBeUpgraded", "import"})
                if (line.find(key) != std::string::npos && line.find("[debug]") == std::string::npos) {
                    out += line.substr(0, 240) + "\n";
                    break;
                }
        return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
    }

    Bytes flash() const {
        std::ifstream in(service->root().path() + kFlashFile, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void expectWholeImage() const {
        const Bytes f = flash();
        ASSERT_GE(f.size(), kChipAddress + kImageSize);
        size_t wrong = 0;
        for (uint32_t i = 0; i < kImageSize; ++i)
            wrong += f[kChipAddress + i] != zelvotest::FwPackageBuilder::patternByte(i);
        EXPECT_EQ(wrong, 0u) << "bytes of the image not in flash at its address";
    }

    static inline std::unique_ptr<zelvotest::RestartableService> service;
    static inline std::unique_ptr<zelvotest::UDiskPlug> disk;
};

}  // namespace

TEST_F(BoardFlashService, ASelectedChipIsWrittenAndTheHostsFollowIt) {
    const size_t outputMark = service->mark();
    auto listener = importAndSelect();
    std::vector<uint16_t> seen;
    const auto done = listener->waitFor(0x6d, 0, [&](const Bytes& b) {
        const zelvotest::ChipProgress s = zelvotest::chipProgressOf(b, kMainBoardFpga);
        if (s.present) seen.push_back(s.percent);
        return s.present && s.code != 255;
    }, kUpgradeTime);
    const zelvotest::ChipProgress final = zelvotest::chipProgressOf(done.bytes, kMainBoardFpga);
    ASSERT_TRUE(final.present) << "no final report of the chip; the upgrade's lines:\n" << upgradeLines();
    EXPECT_EQ(final.code, 0);
    EXPECT_EQ(final.percent, 10000);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the progress only rises";
    EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](uint16_t p) { return p > 0 && p < 10000; }), 2)
        << "the host sees the progress on the way";
    expectWholeImage();
    ASSERT_TRUE(zelvotest::waitForUpgradeRunEnd([&] { return service->connect(); }, 120s));
    ASSERT_TRUE(service->waitForOutputSince(outputMark, "CUpgradeManager upgrade done"));
    std::this_thread::sleep_for(1s);  // a second end line would follow at once
    EXPECT_EQ(zelvotest::countOccurrences(service->outputSince(outputMark), "CUpgradeManager upgrade done"), 1u);
}

TEST_F(BoardFlashService, AKillInTheMiddleOfTheWriteIsMendedByTheNextUpgrade) {
    {
        auto listener = importAndSelect();
        // Killed once a fifth of the write went out.
        const auto writing = listener->waitFor(0x6d, 0, [](const Bytes& b) {
            const zelvotest::ChipProgress s = zelvotest::chipProgressOf(b, kMainBoardFpga);
            return s.present && s.code == 255 && s.percent >= 4000;
        }, kUpgradeTime);
        ASSERT_EQ(writing.code, 0x6d);
        service->kill();
    }
    const Bytes partial = flash();
    ASSERT_GE(partial.size(), kChipAddress + kImageSize);
    EXPECT_EQ(partial[kChipAddress + kImageSize - 1], 0xFF) << "killed before the last page";

    ASSERT_TRUE(service->start());
    auto listener = importAndSelect();
    const auto done = listener->waitFor(0x6d, 0, [](const Bytes& b) {
        const zelvotest::ChipProgress s = zelvotest::chipProgressOf(b, kMainBoardFpga);
        return s.present && s.code != 255;
    }, kUpgradeTime);
    const zelvotest::ChipProgress final = zelvotest::chipProgressOf(done.bytes, kMainBoardFpga);
    ASSERT_TRUE(final.present) << "no final report of the chip; the upgrade's lines:\n" << upgradeLines();
    EXPECT_EQ(final.code, 0);
    expectWholeImage();
}
