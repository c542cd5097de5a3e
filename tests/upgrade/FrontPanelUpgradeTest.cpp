// The front panel's font and logo upgraders in virtual time.
// With no front panel in the model: the erase goes out and gives up after
// its budget, nothing is written, the check fails at once and the hosts see
// 0x27100002. Building the upgrader stages the system font and keeps the
// other staged files.
// Against the emulated chassis' front panel on its serial line, as the
// service runs it (main loop, output threads, the upgrade manager): every
// wait of the upgrader passes once the panel took the flash commands sent
// so far and its version report reached the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "service/CApplication.h"
#include "core/CUart.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CSubBoardSimulator.h"
#include "core/OutputLinks.h"
#include "platform/EmulatedChassis.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MainLoopThread.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CArmToFrontFrame0040.h"
#include "upgrade/CFrontPanelFlashUpgrade.h"
#include "upgrade/CFwFileUnpack.h"
#include "upgrade/CUpgradeManager.h"
#include "upgrade/UpgradeClock.h"

using namespace std::chrono_literals;

namespace {

// Every wait passes at once; the waits are counted by length.
class CountingClock : public IUpgradeClock {
public:
    void sleepFor(std::chrono::microseconds duration) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_sleeps[duration.count()];
    }
    int count(std::chrono::microseconds duration) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps[duration.count()];
    }

private:
    std::mutex m_mutex;
    std::map<int64_t, int> m_sleeps;
};

std::string panelFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(FrontPanelUpgrade, WithoutAPanelTheEraseGivesUpNothingIsWrittenAndTheCheckFails) {
    zelvotest::TempRoot root;
    getApplication();
    CDeviceSimulator::resetInstanceForTesting();  // a fresh model: no panel has reported
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        ASSERT_EQ(CDeviceSimulator::getInstance()->getSubBoard(0xF8, 0xF8, true), nullptr) << "no panel in the model";
    }
    std::filesystem::create_directories(root.at("/system/bin"));
    std::filesystem::create_directories(root.at("/data/local/videoProcessor/update"));
    std::string font(70000, '\0');
    for (size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>(i % 251);
    std::ofstream(root.at("/system/bin/utf8_fangzheng.bin"), std::ios::binary) << font;
    std::ofstream(root.at("/data/local/videoProcessor/update/Quend.upgrade.fw")) << "a staged package";
    CountingClock clock;
    setUpgradeClock(&clock);
    zelvotest::LogCapture log;

    CFrontPanelFontUpgrade upgrader("/data/local/videoProcessor/update/utf8_fangzheng.bin", 0, {}, nullptr);
    EXPECT_EQ(panelFileText(root.at("/data/local/videoProcessor/update/utf8_fangzheng.bin")), font);
    EXPECT_TRUE(std::filesystem::exists(root.at("/data/local/videoProcessor/update/Quend.upgrade.fw")));
    EXPECT_TRUE(upgrader.isFrontPanelFlashing());

    upgrader.upgrade();
    setUpgradeClock(nullptr);
    EXPECT_EQ(upgrader.getSectorCount(), 2u);
    EXPECT_EQ(upgrader.getPageCount(), 274u);
    EXPECT_EQ(upgrader.getTotalWork(), 9340);
    EXPECT_EQ(clock.count(std::chrono::milliseconds(100)), 6) << "three erase ticks a sector";
    EXPECT_EQ(clock.count(std::chrono::microseconds(10500)), 0) << "no page written";
    EXPECT_EQ(log.count("OpFrontPanelFlash operation"), 2u) << "the erase and the check";
    EXPECT_TRUE(log.contains("FrontPanelLogoOrFontLibFlashClean failed"));
    EXPECT_EQ(upgrader.getResult(), 2);
    EXPECT_EQ(upgrader.getPercent(), 10000);
    uint32_t state = 0;
    ASSERT_TRUE(withLockedHelper([&](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getProcessState(7, state); }));
    EXPECT_EQ(state, 0x27100002u);
    const auto locks = log.find("CArmToFrontFrame0040/lockFrontPanel");
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks.front().text.find("unlock"), std::string::npos) << "locked first";
    EXPECT_NE(locks.back().text.find("unlock"), std::string::npos);
}

namespace {

constexpr const char* kPanelLine = "/dev/ttyS6";
constexpr const char* kStagedFontPath = "/data/local/videoProcessor/update/utf8_fangzheng.bin";
constexpr const char* kStagedLogoPath = "/data/local/videoProcessor/update/logo.bmp";
constexpr uint16_t kNoPanelRecord = 0x100;
// Offsets in a flash frame on the panel's line: the command from byte 8.
constexpr size_t kSubAt = 8 + 14, kAddressAt = 8 + 15, kLengthAt = 8 + 19, kDataAt = 8 + 23;

uint32_t le32At(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}

// The flag byte of the panel's chip record in the model; kNoPanelRecord
// while the panel is not usable or has no record.
uint16_t panelFlagsInModel() {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const CSubBoardSimulator* panel = CDeviceSimulator::getInstance()->getSubBoard(0xF8, 0xF8, true);
    const auto record = panel ? panel->findChipVersion(2, 0) : std::nullopt;
    return record ? record->upgradeState : kNoPanelRecord;
}

uint32_t processState(int32_t workStatus) {
    uint32_t state = 0;
    withLockedHelper([&](CDeviceSimulatorHelper& h) { return h.getProcessorParam().getProcessState(workStatus, state); });
    return state;
}

// Virtual time on the panel's line (see the file's note); it also notes
// whether output was restricted at every wait.
class PanelLineClock : public IUpgradeClock {
public:
    explicit PanelLineClock(platform::EmulatedMcuLine& panel) : m_panel(panel) {}
    void sleepFor(std::chrono::microseconds d) override {
        ++sleepsOf[d.count()];
        restrictedAtEveryWait = restrictedAtEveryWait && OutputLinks::isOutputRestricted();
        if (d == 100ms) {
            expected = std::max<uint64_t>(expected, m_first + 1);
        } else if (d == 300ms) {
            if (!checkSent) ++expected;
            checkSent = true;
        } else {
            ++expected;
        }
        EXPECT_TRUE(m_panel.waitForFlashCommands(expected, 30s)) << "flash command " << expected;
        EXPECT_TRUE(zelvotest::waitUntil([&] { return panelFlagsInModel() == m_panel.lastReportedFlags(); }, 30s));
    }
    void restart() {
        m_first = expected = m_panel.flashCommands();
        checkSent = false;
        restrictedAtEveryWait = true;
        sleepsOf.clear();
    }

    std::map<int64_t, int> sleepsOf;  // by length in microseconds
    bool restrictedAtEveryWait = true;

private:
    platform::EmulatedMcuLine& m_panel;
    uint64_t m_first = 0;
    uint64_t expected = 0;
    bool checkSent = false;
};

class FrontPanelOnItsLine : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = new zelvotest::TempRoot;
        platform::EmulatedChassis::instance().attach();
        s_loop = new zelvotest::MainLoopThread;
    }
    static void TearDownTestSuite() {
        delete s_loop;
        s_loop = nullptr;
        platform::EmulatedChassis::instance().detach();
        delete s_root;
        s_root = nullptr;
    }
    void SetUp() override {
        platform::EmulatedChassis::instance().setDescription(platform::defaultChassisDescription());
        panel = platform::EmulatedChassis::instance().mcuLine(kPanelLine);
        ASSERT_NE(panel, nullptr) << "the chassis has a front panel on its line";
        // The start-up asks a panel it does not know for its version; so does this test.
        CUart::getUart()->answerSTM32(1, 0);
        ASSERT_TRUE(zelvotest::waitUntil([] { return panelFlagsInModel() != kNoPanelRecord; }, 30s));
        std::filesystem::create_directories(root().at("/system/bin"));
        std::filesystem::create_directories(root().at("/data/local/videoProcessor/update"));
        clock = std::make_unique<PanelLineClock>(*panel);
        clock->restart();
        panel->clearRecord();
        setUpgradeClock(clock.get());
    }
    void TearDown() override {
        // A case's unlock crosses the line after its upgrade is done: it must
        // not land in the record of the case after it.
        EXPECT_TRUE(zelvotest::waitUntil([this] { return panelFrames(0x40).empty() || panelUnlocked(); }, 60s));
        setUpgradeClock(nullptr);
    }

    static const zelvotest::TempRoot& root() { return *s_root; }
    static std::string panelFlashFile() {
        return platform::EmulatedFlashChip::flashFile({.slot = 0xF8, .boardType = 0xF8, .chipClass = 2});
    }
    static void useChip(const nlohmann::json& chip) {
        platform::EmulatedChassis::instance().setDescription({{"flashChips", nlohmann::json::array({chip})}});
    }
    static std::vector<uint8_t> flashAt(uint32_t address, size_t length) {
        std::ifstream in(panelFlashFile(), std::ios::binary);
        std::vector<uint8_t> bytes(length);
        in.seekg(address);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
        bytes.resize(static_cast<size_t>(in.gcount()));
        return bytes;
    }
    // Runs a font (false) or logo (true) upgrade through the upgrade manager
    // until its end is reported.
    // (A new capture lets the first line of each cause out: the end's line
    // is this run's. The run's flag clears just before that line, so the
    // line is what tells that the end is whole.)
    void runPanelUpgrade(bool logo, zelvotest::LogCapture& log) {
        CUpgradeManager* upgrades = getUpgradeManager();
        ASSERT_NE(upgrades, nullptr);
        upgrades->setUpgradeType(logo ? 2 : 1);
        upgrades->upgradeByType(logo ? kStagedLogoPath : kStagedFontPath);
        ASSERT_TRUE(zelvotest::waitUntil([&] { return log.contains("CUpgradeManager upgrade done"); }, 120s));
        ASSERT_TRUE(zelvotest::waitUntil([&] { return !upgrades->isUpgrading(); }, 30s));
    }
    // The unlock goes out after the upgrade is done and crosses the line on its own.
    bool panelUnlocked() const {
        const auto locks = panelFrames(0x40);
        return !locks.empty() && locks.back().back() == 0;
    }
    // The flash frames (type 6) and lock frames (0x40) the panel took, in order.
    std::vector<std::vector<uint8_t>> panelFrames(uint8_t type) const {
        std::vector<std::vector<uint8_t>> out;
        for (auto& f : panel->frames())
            if (!f.empty() && f[0] == type) out.push_back(f);
        return out;
    }

    static inline zelvotest::TempRoot* s_root = nullptr;
    static inline zelvotest::MainLoopThread* s_loop = nullptr;
    platform::EmulatedMcuLine* panel = nullptr;
    std::unique_ptr<PanelLineClock> clock;
};

std::string writeSystemFont(const zelvotest::TempRoot& root, size_t length) {
    std::string font(length, '\0');
    for (size_t i = 0; i < font.size(); ++i) font[i] = static_cast<char>(1 + i % 251);
    std::ofstream(root.at("/system/bin/utf8_fangzheng.bin"), std::ios::binary) << font;
    return font;
}

}  // namespace

TEST_F(FrontPanelOnItsLine, AFontIsWrittenAndCheckedWithThePanelLockedAround) {
    const std::string font = writeSystemFont(root(), 70000);
    std::ofstream(root().at("/data/local/videoProcessor/update/Quend.upgrade.fw")) << "a staged package";
    zelvotest::LogCapture log;
    runPanelUpgrade(false, log);

    EXPECT_EQ(processState(7), 0x27100000u);
    EXPECT_TRUE(clock->restrictedAtEveryWait) << "output to the panel is restricted while it is written";
    EXPECT_FALSE(OutputLinks::isOutputRestricted());
    const auto flash = panelFrames(6);
    ASSERT_EQ(flash.size(), 1u + 274u + 1u) << "erase, 274 pages, check";
    EXPECT_EQ(flash.front()[kSubAt], 36);
    EXPECT_EQ(le32At(flash.front(), kAddressAt), 0x00100000u);
    EXPECT_EQ(le32At(flash.front(), kLengthAt), 131072u) << "two whole sectors";
    for (size_t page = 0; page < 274; ++page) {
        const auto& f = flash[1 + page];
        ASSERT_EQ(f[kSubAt], 133);
        ASSERT_EQ(le32At(f, kAddressAt), 0x00100000u + page * 256);
    }
    const auto& last = flash[274];
    ASSERT_EQ(last.size(), kDataAt + 256);
    EXPECT_EQ(std::string(last.begin() + kDataAt, last.begin() + kDataAt + 112), font.substr(273 * 256));
    EXPECT_EQ(std::vector<uint8_t>(last.begin() + kDataAt + 112, last.end()), std::vector<uint8_t>(144, 0));
    EXPECT_EQ(flash.back()[kSubAt], 4);
    EXPECT_EQ(le32At(flash.back(), kLengthAt), 70000u);

    ASSERT_TRUE(zelvotest::waitUntil([&] { return panelUnlocked(); }, 60s));
    const auto locks = panelFrames(0x40);
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks.front(), (std::vector<uint8_t>{0x40, 0, 0, 9, 0, 0, 0, 0xCA, 1}));
    EXPECT_EQ(locks.back(), (std::vector<uint8_t>{0x40, 0, 0, 9, 0, 0, 0, 0xC9, 0}));
    const auto all = panel->frames();
    const auto at = [&](const std::vector<uint8_t>& f) { return std::find(all.begin(), all.end(), f) - all.begin(); };
    EXPECT_LT(at(locks.front()), at(flash.front())) << "locked before the erase";
    EXPECT_GT(at(locks.back()), at(flash.back())) << "unlocked after the check";

    EXPECT_EQ(log.count("sendStatusCycle"), 3u) << "block 0x8a at pages 0, 100 and 200";
    const auto written = flashAt(0x00100000, font.size());
    EXPECT_EQ(std::string(written.begin(), written.end()), font) << "the panel holds the font";
    EXPECT_TRUE(std::filesystem::exists(root().at("/data/local/videoProcessor/update/Quend.upgrade.fw")));
}

TEST_F(FrontPanelOnItsLine, ALogoBecomesThePanelImageTopRowFirst) {
    ASSERT_TRUE(zelvotest::writeBmp(root().at(kStagedLogoPath),
                                    zelvotest::topRowPicture(100, 50, {0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF})));
    zelvotest::LogCapture log;
    runPanelUpgrade(true, log);

    EXPECT_EQ(processState(8), 0x27100000u);
    const auto flash = panelFrames(6);
    ASSERT_FALSE(flash.empty());
    EXPECT_EQ(le32At(flash.back(), kLengthAt), 10016u);
    const auto image = flashAt(0x00500000, 10016);
    ASSERT_EQ(image.size(), 10016u);
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 8), (std::vector<uint8_t>{0, 0, 0, 0, 100, 0, 50, 0}));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 16, image.begin() + 26),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F, 0, 0}));
}

TEST_F(FrontPanelOnItsLine, LogosThatAreNoUsablePictureFailBeforeAnyErase) {
    zelvotest::BmpSpec huge;
    huge.width = 60000;
    huge.height = 60000;
    // Run-length data whose run leaves a 2-pixel row.
    const zelvotest::BmpSpec runPast{2, 1, 8, 1, {0, 0xFF0000}, {}, {4, 1, 0, 1}};
    const std::string text = "no picture here";
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"60000 x 60000", zelvotest::bmpBytes(huge)},
        {"not a BMP", std::vector<uint8_t>(text.begin(), text.end())},
        {"run-length data past the picture", zelvotest::bmpBytes(runPast)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        {
            std::ofstream out(root().at(kStagedLogoPath), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        const uint64_t before = panel->flashCommands();
        zelvotest::LogCapture log;
        runPanelUpgrade(true, log);
        EXPECT_TRUE(log.contains("CFrontPanelLogoUpgrade: not a usable BMP picture"));
        EXPECT_EQ(panel->flashCommands(), before) << "no erase reached the panel";
        EXPECT_TRUE(panelFrames(6).empty());
    }
}

TEST_F(FrontPanelOnItsLine, BadPanelFlashEndsAsTheHostsMustSee) {
    struct BadChip {
        const char* key;
        uint32_t finalState;
        int erasePolls;  // 0: not counted
        int checkPolls;
    };
    const BadChip chips[] = {
        // The erase is never confirmed (the panel reports state 0x27100001 on
        // the way), but the pages and the check still go out; the check decides.
        {"eraseFails", 0x27100000u, 40, 0},
        {"checkFails", 0x27100002u, 0, 1},
        {"checkNeverFinishes", 0x27100002u, 0, 100},
    };
    writeSystemFont(root(), 300);
    for (const BadChip& c : chips) {
        SCOPED_TRACE(c.key);
        useChip({{"slot", 248}, {"boardType", 248}, {"class", 2}, {"size", 1 << 24}, {c.key, true}});
        clock->restart();
        zelvotest::LogCapture log;
        runPanelUpgrade(false, log);
        EXPECT_EQ(processState(7), c.finalState);
        if (c.erasePolls) {
            EXPECT_EQ(clock->sleepsOf[100000], c.erasePolls) << "one sector: 40 erase ticks";
            EXPECT_TRUE(log.contains("FrontPanelLogoOrFontLibFlashClean failed"));
        }
        if (c.checkPolls) EXPECT_EQ(clock->sleepsOf[300000], c.checkPolls);
        EXPECT_EQ(clock->sleepsOf[10500], 2) << "the pages go out whatever the chip";
    }
}

TEST_F(FrontPanelOnItsLine, ThePanelsOwnChipIsWrittenByTheBoardFlashUpgraderWithThePanelLocked) {
    constexpr uint32_t kImage = 3000;
    zelvotest::FwChipImage image;
    image.boardType = 0xF8;
    image.chipTypeCode = 0;  // class 2: the microcontroller the panel reported
    image.chipIdx = 0;
    image.compatibility = 1;
    image.patternSize = kImage;
    const std::string path = root().path() + "/panel.fw";
    ASSERT_TRUE(zelvotest::FwPackageBuilder().chip(image).writeTo(path));
    CFwFileUnpack unpacker;
    unpacker.unpackFw(path);
    const auto blocks = unpacker.getChipBlockList();
    ASSERT_EQ(blocks.size(), 1u);
    CUpgradeManager* upgrades = getUpgradeManager();
    zelvotest::LogCapture log;
    const tagSUpgradeChip chip{.slot = 0xF8, .boardType = 0xF8, .chipClass = 2, .chipIdx = 0};
    ASSERT_TRUE(upgrades->createFwUpgrader({chip}, blocks.front(), {})) << "the factory's board flash upgrader";
    upgrades->startScheduler();
    ASSERT_TRUE(zelvotest::waitUntil([&] { return log.contains("CUpgradeManager upgrade done"); }, 120s));

    EXPECT_TRUE(clock->restrictedAtEveryWait) << "output to the panel is restricted while it is written";
    EXPECT_FALSE(OutputLinks::isOutputRestricted());
    EXPECT_EQ(panelFlagsInModel() & 0x05, 0x05) << "the check finished and passed";
    const auto flash = panelFrames(6);
    ASSERT_GE(flash.size(), 3u);
    EXPECT_EQ(flash.front()[kSubAt], 36);
    EXPECT_EQ(flash.back()[kSubAt], 4);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return panelUnlocked(); }, 60s));
    const auto locks = panelFrames(0x40);
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks.front().back(), 1);
    EXPECT_EQ(locks.back().back(), 0);
    const auto all = panel->frames();
    const auto at = [&](const std::vector<uint8_t>& f) { return std::find(all.begin(), all.end(), f) - all.begin(); };
    EXPECT_LT(at(locks.front()), at(flash.front()));
    EXPECT_GT(at(locks.back()), at(flash.back()));
    // From the chip's version address (0): the length, then the image.
    const auto written = flashAt(0, 4 + kImage);
    ASSERT_EQ(written.size(), 4 + kImage);
    EXPECT_EQ(le32At(written, 0), kImage);
    for (uint32_t i = 0; i < kImage; ++i)
        ASSERT_EQ(written[4 + i], zelvotest::FwPackageBuilder::patternByte(i)) << "image byte " << i;
}
