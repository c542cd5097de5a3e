// The front panel of the emulated chassis on the running service, reached
// the way a host reaches it: a font upgrade asked for with 00a104 from a
// registered host, followed in block 0x8a; and the panel's microcontroller
// chosen from a U-disk package (00a101, 00a102) and written by the board
// flash upgrader, followed in block 0x6d. The panel's flash file shows what
// reached it over its serial line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/protocol/HostFrames.h"
#include "tests/support/BmpBuilder.h"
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

constexpr const char* kPanelFlash = "/platform/flash/248-248-2-0.bin";
constexpr uint32_t kPanelImageSize = 70000;

// The first record of a 0x8a block: its work status and its 32-bit state.
struct ProcessRecord {
    uint8_t workStatus = 0;
    uint32_t state = 0;
};
ProcessRecord processRecordOf(const Bytes& block) {
    if (block.size() < 40) return {};
    return {block[32], uint32_t(block[36] | block[37] << 8) | uint32_t(block[38] | block[39] << 8) << 16};
}

// The 0x6d record of the front panel's microcontroller.
const zelvotest::UpgradeChipKey kPanelChip{0xF8, 0xF8, 2, 0};

class FrontPanelService : public testing::Test {
protected:
    static void SetUpTestSuite() {
        service = std::make_unique<zelvotest::RestartableService>();
        const std::string root = service->root().path();
        fs::create_directories(root + "/system/bin");
        std::ofstream(root + "/system/bin/utf8_fangzheng.bin", std::ios::binary) << fontBytes();
        disk = std::make_unique<zelvotest::UDiskPlug>(root);
        zelvotest::FwChipImage chip;
        chip.boardType = 0xF8;
        chip.chipTypeCode = 0;  // class 2: the panel's microcontroller
        chip.chipIdx = 0;
        chip.compatibility = 1;
        chip.patternSize = kPanelImageSize;
        ASSERT_TRUE(zelvotest::FwPackageBuilder().chip(chip).writeTo(disk->folder() + "/panel.fw"));
        disk->mount();
        ASSERT_TRUE(service->start());
    }
    static void TearDownTestSuite() {
        service.reset();
        disk.reset();
    }

    static std::string fontBytes() {
        std::string font(kPanelImageSize, '\0');
        for (size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>(7 + i % 241);
        return font;
    }
    static Bytes panelFlash(uint32_t address, size_t length) {
        std::ifstream in(service->root().path() + kPanelFlash, std::ios::binary);
        Bytes bytes(length);
        in.seekg(address);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
        bytes.resize(static_cast<size_t>(in.gcount()));
        return bytes;
    }
    // The service knows the panel once it reported its version on its line.
    static void waitForThePanel() {
        ASSERT_TRUE(service->waitForOutputSince(0, "chipType=2 fpgaIdx:0", 60s))
            << "the emulated panel never reported";
    }

    static inline std::unique_ptr<zelvotest::RestartableService> service;
    static inline std::unique_ptr<zelvotest::UDiskPlug> disk;
};

}  // namespace

TEST_F(FrontPanelService, AFontAskedForByAHostReachesThePanelsFlash) {
    waitForThePanel();
    zelvotest::UploadListener listener(service->tcpPort());
    ASSERT_TRUE(listener.registered());
    zelvotest::TcpHostClient host = service->connect();
    const size_t mark = listener.mark();
    ASSERT_TRUE(host.send(hostframes::command(0x00a104, hostframes::padded({2}, 3))));  // a host's 2 is the font
    std::vector<uint32_t> states;
    const auto done = listener.waitFor(0x8a, mark, [&](const Bytes& b) {
        const ProcessRecord r = processRecordOf(b);
        if (r.workStatus == 7) states.push_back(r.state);
        return r.workStatus == 7 && (r.state & 0xFFFF) != 0xFF;
    }, 180s);
    ASSERT_EQ(done.code, 0x8a) << service->output().substr(0, 4000);
    EXPECT_EQ(processRecordOf(done.bytes).state, 0x27100000u);
    EXPECT_GE(states.size(), 4u) << "the host follows the write on the way";
    const std::string font = fontBytes();
    const Bytes flash = panelFlash(0x00100000, font.size());
    EXPECT_EQ(std::string(flash.begin(), flash.end()), font) << "the panel holds the font";
}

TEST_F(FrontPanelService, ThePanelsChipChosenFromAPackageIsWrittenWithThePanelLocked) {
    waitForThePanel();
    const size_t outputMark = service->mark();
    zelvotest::UploadListener listener(service->tcpPort());
    ASSERT_TRUE(listener.registered());
    zelvotest::TcpHostClient host = service->connect();
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        const Bytes list = zelvotest::readDataBlock(host, 0x6f, 0);
        return list.size() > 32 && list.at(12) == 1;
    }, 60s)) << "the disk's package list";
    size_t mark = listener.mark();
    ASSERT_TRUE(host.send(zelvotest::uDiskImportCommand(0)));
    const auto imported = listener.waitFor(0x6e, mark, [](const Bytes& b) { return b[14] == 1 && b[15] == 0; });
    ASSERT_EQ(imported.code, 0x6e) << "import of panel.fw";
    mark = listener.mark();
    ASSERT_TRUE(host.send(zelvotest::chipSelectionCommand({kPanelChip})));
    const auto done = listener.waitFor(0x6d, mark, [](const Bytes& b) {
        const zelvotest::ChipProgress s = zelvotest::chipProgressOf(b, kPanelChip);
        return s.present && s.code != 255;
    }, 180s);
    const zelvotest::ChipProgress final = zelvotest::chipProgressOf(done.bytes, kPanelChip);
    ASSERT_TRUE(final.present) << service->outputSince(outputMark).substr(0, 6000);
    EXPECT_EQ(final.code, 0);
    EXPECT_EQ(final.percent, 10000);

    // At the chip's version address (0): the length, the image, its CRC.
    const Bytes flash = panelFlash(0, 4 + kPanelImageSize);
    ASSERT_EQ(flash.size(), 4 + kPanelImageSize);
    EXPECT_EQ(flash[0] | flash[1] << 8 | flash[2] << 16 | uint32_t(flash[3]) << 24, kPanelImageSize);
    size_t wrong = 0;
    for (uint32_t i = 0; i < kPanelImageSize; ++i) wrong += flash[4 + i] != zelvotest::FwPackageBuilder::patternByte(i);
    EXPECT_EQ(wrong, 0u) << "bytes of the image not in the panel's flash";

    ASSERT_TRUE(zelvotest::waitForUpgradeRunEnd([&] { return service->connect(); }, 120s));
    const std::string out = service->outputSince(outputMark);
    const size_t lock = out.find("lockFrontPanel: lock");
    const size_t unlock = out.find("lockFrontPanel: unlock");
    ASSERT_NE(lock, std::string::npos);
    ASSERT_NE(unlock, std::string::npos);
    EXPECT_LT(lock, out.find("FlashBoardClean start")) << "locked before the erase";
    EXPECT_GT(unlock, out.find("FlashBoardWrite finish")) << "unlocked after the write and check";
}

// Logo and font runs the way a host starts them (the logo staged by the web
// import, 001c01 type 2; 00a104): a top-down picture reaches the panel with
// its top row first, and a refused file or a missing font still ends the run
// with one final report, failed.
TEST_F(FrontPanelService, EveryLogoOrFontRunEndsWithOneFinalReport) {
    waitForThePanel();
    const std::string webLogo = service->at("/data/local/web/frontBoardUpgrade/logo.bmp");
    fs::create_directories(fs::path(webLogo).parent_path());
    auto stageLogo = [&](const std::vector<uint8_t>& bytes) {
        zelvotest::writeFile(webLogo, std::string(bytes.begin(), bytes.end()));
        const size_t output = service->mark();
        // Taken, and marked running, once the round trip behind it returns;
        // done when the file-progress block's transfer no longer runs (the
        // import's lines are rate-limited).
        zelvotest::TcpHostClient host = service->connect();
        zelvotest::exchange(host, hostframes::command(0x001c01, {2, 1, 0}));
        EXPECT_TRUE(zelvotest::waitUntil([&] {
            zelvotest::TcpHostClient reader = service->connect();
            const Bytes block = zelvotest::readDataBlock(reader, 0x78);
            return block.size() >= 33 && block[21] != 255;
        }, 60s)) << service->outputSince(output);
    };
    // Runs 00a104 with the host's type and gives the final states of `workStatus`.
    auto runType = [&](uint8_t hostType, uint8_t workStatus) {
        zelvotest::UploadListener listener(service->tcpPort());
        EXPECT_TRUE(listener.registered());
        const size_t mark = listener.mark();
        const size_t output = service->mark();
        EXPECT_TRUE(service->connect().send(hostframes::command(0x00a104, hostframes::padded({hostType}, 3))));
        const auto final = listener.waitFor(0x8a, mark, [&](const Bytes& b) {
            const ProcessRecord r = processRecordOf(b);
            return r.workStatus == workStatus && (r.state & 0xFFFF) != 0xFF;
        }, 180s);
        EXPECT_EQ(final.code, 0x8a) << service->outputSince(output);
        EXPECT_TRUE(zelvotest::waitForUpgradeRunEnd([&] { return service->connect(); }, 60s)) << service->outputSince(output);
        std::vector<uint32_t> finals;
        for (const auto& block : listener.blocks()) {
            const ProcessRecord r = processRecordOf(block.bytes);
            if (block.code == 0x8a && r.workStatus == workStatus && (r.state & 0xFFFF) != 0xFF)
                finals.push_back(r.state);
        }
        return finals;
    };
    constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

    zelvotest::BmpSpec twoBit = zelvotest::topRowPicture(4, 4, {});
    twoBit.bits = 2;
    twoBit.palette = {0, kRed, kGreen, kBlue};
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } refused[] = {{"garbage", std::vector<uint8_t>(300, 0x5A)}, {"empty", {}}, {"2 bits", bmpBytes(twoBit)}};
    for (const auto& c : refused) {
        stageLogo(c.bytes);
        EXPECT_EQ(runType(1, 8), std::vector<uint32_t>{0x27100002u}) << c.what;
    }

    stageLogo(zelvotest::bmpBytes(zelvotest::topRowPicture(8, -4, {kRed, kGreen, kBlue})));
    EXPECT_EQ(runType(1, 8), std::vector<uint32_t>{0x27100000u});
    const Bytes logo = panelFlash(0x00500000, 16 + 6);
    Bytes top;
    for (uint32_t c : {kRed, kGreen, kBlue})
        for (uint8_t b : zelvotest::rgb565(c)) top.push_back(b);
    ASSERT_EQ(logo.size(), 22u);
    EXPECT_EQ(Bytes(logo.begin() + 16, logo.end()), top) << "the picture's top row first";
    fs::remove(webLogo);

    // No font anywhere: the run is refused with its final report.
    const std::string systemFont = service->at("/system/bin/utf8_fangzheng.bin");
    const std::string stagedFont = service->at("/data/local/videoProcessor/update/utf8_fangzheng.bin");
    fs::rename(systemFont, systemFont + ".away");
    fs::remove(stagedFont);
    EXPECT_EQ(runType(2, 7), std::vector<uint32_t>{0x27100002u});
    fs::rename(systemFont + ".away", systemFont);
}
