// The board flash upgrader against a flash chip of the emulated chassis, in
// virtual time: every wait of the upgrader passes at once, after the chip
// took the frames sent so far and one board report of the chassis went
// through the model as the FPGA's reports do.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "service/CApplication.h"
#include "core/CFpgaRawLink.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CSubBoardSimulator.h"
#include "core/OutputLinks.h"
#include "platform/EmulatedChassis.h"
#include "platform/EmulatedFlashChip.h"
#include "protocol/CFpgaBoardInfoProcessor.h"
#include "tests/support/FwPackageBuilder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "upgrade/CFlashBoardFwUpgrade.h"
#include "upgrade/CFwFileUnpack.h"
#include "upgrade/UpgradeClock.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kLanHead = 32;
constexpr uint8_t kLowWrite = 134;
constexpr uint8_t kLowErase = 50;
constexpr uint8_t kLowCheck = 135;

// The raw Ethernet link as far as the chips are concerned: every frame is
// kept and handed to the chips on the output thread.
class ChipLink : public COutputLinkSink {
public:
    std::vector<std::unique_ptr<platform::EmulatedFlashChip>> chips;

    void sendData(const FrameWrapperPtr& sfw) override {
        const auto bytes = sfw->bytes();
        std::vector<uint8_t> payload(bytes.begin() + std::min(bytes.size(), kLanHead), bytes.end());
        for (const auto& chip : chips) chip->takeLowUpgradeFrame(payload.data(), payload.size());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_payloads.push_back(std::move(payload));
        }
        m_changed.notify_all();
    }
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_payloads.size() >= n; });
    }
    // Low-level upgrade frames (command 6) with this sub-command.
    std::vector<std::vector<uint8_t>> upgradeFrames(uint8_t subCommand) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& p : m_payloads)
            if (p.size() > 17 && p[16] == 6 && p[17] == subCommand) out.push_back(p);
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<uint8_t>> m_payloads;
};

// Virtual time: a wait returns at once once the chip has the frames the
// upgrader sent before it and the chassis reported once.
class ReportingClock : public IUpgradeClock {
public:
    std::function<void(std::chrono::microseconds)> onSleep;
    std::map<int64_t, int> sleepsOf;  // by length in microseconds
    void sleepFor(std::chrono::microseconds duration) override {
        ++sleepsOf[duration.count()];
        if (onSleep) onSleep(duration);
    }
};

class BoardFlashUpgrade : public testing::Test {
protected:
    void SetUp() override {
        getApplication();  // the output threads
        CFpgaRawLink::getInstance().open();
        {
            zelvo::ModelLock lock(zelvo::modelMutex());
            CDeviceSimulator::resetInstanceForTesting();
        }
        link = std::make_shared<ChipLink>();
        OutputLinks::registerSink(EOutputLink::FpgaLan, link);
        expected = 0;
        checkSent = false;
        duringWait = nullptr;
        setUpgradeClock(&clock);
        clock.onSleep = [this](std::chrono::microseconds d) { onSleep(d); };
    }
    void TearDown() override {
        setUpgradeClock(nullptr);
        OutputLinks::registerSink(EOutputLink::FpgaLan, nullptr);
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator::resetInstanceForTesting();
    }

    // The main board's FPGA as the chassis' one flash chip.
    void useChip(const nlohmann::json& chip) {
        description = {{"flashChips", nlohmann::json::array({chip})}};
        for (const auto& config : platform::flashChipsOf(description["flashChips"]))
            link->chips.push_back(std::make_unique<platform::EmulatedFlashChip>(config));
        report();
    }
    // One report of the chassis, through the model as the FPGA's reports go.
    void report() {
        platform::FlashChipStates states;
        for (const auto& chip : link->chips) states[{chip->config().slot, chip->config().boardType}] = chip->stateByte();
        const auto part = platform::buildStatusReport(description, states).at(0);
        auto frame = makeFrameWrapper();
        frame->assignData(part.data(), part.size());
        zelvo::ModelLock lock(zelvo::modelMutex());
        CFpgaBoardInfoProcessor::processPart(*frame);
    }
    // Frames the upgrader has sent before this wait: the erase before the
    // first erase poll, one page before each page wait, the check before the
    // first check poll.
    void onSleep(std::chrono::microseconds d) {
        if (d == 100ms) expected = std::max<size_t>(expected, 1);
        else if (d == 300ms) {
            if (!checkSent) ++expected;
            checkSent = true;
        } else if (d != 500ms) ++expected;
        EXPECT_TRUE(link->waitForCount(expected));
        report();
        if (duringWait) duringWait();
    }

    // A package with one class-1 image of the main board, unpacked as the service does.
    std::shared_ptr<const tagSFwChipBlock> package(uint32_t imageBytes) {
        zelvotest::FwChipImage image;
        image.boardType = 0xF0;
        image.chipTypeCode = 1;
        image.patternSize = imageBytes;
        const std::string path = root.path() + "/board.fw";
        EXPECT_TRUE(zelvotest::FwPackageBuilder().chip(image).writeTo(path));
        unpacker.unpackFw(path);
        const auto blocks = unpacker.getChipBlockList();
        EXPECT_EQ(blocks.size(), 1u);
        return blocks.empty() ? nullptr : blocks.front();
    }
    std::shared_ptr<CFlashBoardFwUpgrade> upgrader(std::shared_ptr<const tagSFwChipBlock> block) {
        const tagSUpgradeChip chip{.slot = 0xF0, .boardType = 0xF0, .chipClass = 1, .chipIdx = 0};
        return std::make_shared<CFlashBoardFwUpgrade>(std::vector<tagSUpgradeChip>{chip}, std::move(block), 0,
                                                      tagSRequesterLink{}, nullptr);
    }
    std::vector<uint8_t> flash() {
        std::ifstream in(platform::EmulatedFlashChip::flashFile(link->chips.at(0)->config()), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    zelvotest::TempRoot root;
    std::shared_ptr<ChipLink> link;
    ReportingClock clock;
    nlohmann::json description;
    CFwFileUnpack unpacker;
    size_t expected = 0;
    bool checkSent = false;
    std::function<void()> duringWait;
};

nlohmann::json mainBoardChip(uint32_t size, uint32_t address) {
    return {{"slot", 240}, {"boardType", 240}, {"class", 1}, {"index", 0}, {"compat", 1},
            {"size", size}, {"address", address}};
}

}  // namespace

TEST_F(BoardFlashUpgrade, TheImageLandsAtTheChipsAddressAndIsChecked) {
    constexpr uint32_t kSize = 2 * 65536, kAddress = 0x30000;
    useChip(mainBoardChip(kSize, kAddress));
    auto up = upgrader(package(kSize));
    ASSERT_TRUE(up->getChips().size() == 1);
    std::vector<uint16_t> percents;
    duringWait = [&] { percents.push_back(up->getPercent()); };
    up->upgrade();

    EXPECT_EQ(up->getSlotState(static_cast<int8_t>(0xF0)), CFlashBoardFwUpgrade::Slot_Written);
    EXPECT_EQ(up->getPercent(), 10000);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    const auto f = flash();
    ASSERT_GE(f.size(), kAddress + kSize);
    for (uint32_t i = 0; i < kSize; ++i)
        ASSERT_EQ(f[kAddress + i], zelvotest::FwPackageBuilder::patternByte(i)) << "image byte " << i;
    EXPECT_EQ(link->upgradeFrames(kLowWrite).size(), kSize / 256) << "one frame per page";
    const auto erase = link->upgradeFrames(kLowErase);
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_EQ(erase[0][18] | erase[0][19] << 8 | erase[0][20] << 16, kAddress) << "erased from the version address";
    // Two sectors: at least 6 erase polls before the chip's bit is read, and
    // the check at least until 1700 units were spent.
    EXPECT_GE(clock.sleepsOf[100000], 6);
    EXPECT_GE(clock.sleepsOf[300000], 6);
    EXPECT_EQ(clock.sleepsOf[1500], static_cast<int>(kSize / 256)) << "W = 1 for a main-board class-1 chip";
}

TEST_F(BoardFlashUpgrade, BadChipsEndInTheirSlotState) {
    constexpr uint32_t kSize = 65536;
    struct Case {
        const char* fault;
        uint8_t state;
        bool written;
        int checkPolls;  // 100: exactly, else at most
    } cases[] = {
        {"eraseFails", CFlashBoardFwUpgrade::Slot_EraseNotConfirmed, false, 0},
        {"checkNeverFinishes", CFlashBoardFwUpgrade::Slot_CheckFailed, true, 100},
        {"checkFails", CFlashBoardFwUpgrade::Slot_CheckFailed, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TearDown();
        SetUp();
        clock.sleepsOf.clear();
        nlohmann::json chip = mainBoardChip(kSize, 0);
        chip[c.fault] = true;
        useChip(chip);
        auto up = upgrader(package(kSize));
        up->upgrade();
        EXPECT_EQ(up->getSlotState(static_cast<int8_t>(0xF0)), c.state);
        EXPECT_EQ(up->getPercent(), 10000) << "the hosts see the failure as final";
        EXPECT_EQ(link->upgradeFrames(kLowWrite).empty(), !c.written);
        EXPECT_EQ(link->upgradeFrames(kLowCheck).size(), c.written ? 1u : 0u);
        if (c.checkPolls == 100) {
            EXPECT_EQ(clock.sleepsOf[300000], 100);
        } else {
            EXPECT_LE(clock.sleepsOf[300000], c.checkPolls);
        }
        if (!c.written) {
            EXPECT_EQ(clock.sleepsOf[100000], 40) << "one sector: 40 erase polls";
        }
    }
}

TEST_F(BoardFlashUpgrade, AClass1ImageOfAPartialSectorIsRefusedBeforeTheErase) {
    // 65,600 bytes: the chip reports that size (sizes carry a low byte), so
    // the package is accepted for it; cut to 64 KiB it would pass its check.
    constexpr uint32_t kSize = 65536 + 64;
    useChip(mainBoardChip(kSize, 0));
    auto block = package(kSize);
    ASSERT_TRUE(block);
    ASSERT_EQ(block->slotStates.at(0xF0), kSlotUpgradeable);
    zelvotest::LogCapture log;
    auto up = upgrader(block);
    up->upgrade();
    EXPECT_EQ(up->getSlotState(static_cast<int8_t>(0xF0)), CFlashBoardFwUpgrade::Slot_NotStarted);
    EXPECT_TRUE(link->upgradeFrames(kLowErase).empty());
    EXPECT_TRUE(log.contains("is not whole 64 KiB sectors"));
}

TEST_F(BoardFlashUpgrade, AChipTheModelDoesNotKnowIsNotStarted) {
    useChip(mainBoardChip(65536, 0));
    auto block = package(65536);
    zelvotest::LogCapture log;
    // Chip 3 of the main board: no such chip in its report.
    const tagSUpgradeChip chip{.slot = 0xF0, .boardType = 0xF0, .chipClass = 1, .chipIdx = 3};
    CFlashBoardFwUpgrade up({chip}, block, 0, {}, nullptr);
    up.upgrade();
    EXPECT_EQ(up.getSlotState(static_cast<int8_t>(0xF0)), CFlashBoardFwUpgrade::Slot_NotStarted);
    EXPECT_TRUE(log.contains("FindEachBoardVersionAddress failed. slot240, boardType240, chipType1, chipIdx3"));
    EXPECT_TRUE(link->upgradeFrames(kLowErase).empty());
}

TEST_F(BoardFlashUpgrade, ChipsOfTwoSlotsGetTheirOwnCommandsAndAThirdBoardNone) {
    // Three input boards of type 0x21 with their MCU in the main board's input
    // slots 17-19; slots 17 and 18 are chosen.
    description = {{"mainBoard", {{"inputSlots", {{"first", 17}, {"last", 19}}}}}};
    report();
    // The model stays locked until the frames are built: the running
    // application's board detection would pull boards its chassis lacks.
    std::vector<tagSUpgradeChip> chips;
    for (int32_t slot : {17, 18})
        for (int32_t idx = 0; idx < 4; ++idx)
            chips.push_back({.slot = slot, .boardType = 0x21, .third = 0, .chipClass = 2, .chipIdx = idx});
    CFlashBoardFwUpgrade up(chips, nullptr, 0, {}, nullptr);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator* sim = CDeviceSimulator::getInstance();
        for (uint16_t slot : {17, 18, 19}) {
            CSubBoardSimulator* board =
                sim->createSubBoard(slot, static_cast<uint16_t>(slot + 16), 0x21, 1, EBoardSet_VideoInputBoard, 1, 0, 0);
            ASSERT_NE(board, nullptr);
            ASSERT_TRUE(board->isUsable()) << slot;
            for (uint8_t idx = 0; idx < 4; ++idx) board->addChipListEntry(idx, idx, 2);
        }
        const uint8_t page[256] = {1, 2, 3};
        up.sendFlashCommand(FlashSub_Erase, 0, 65536, nullptr, 0, 0);
        up.sendFlashCommand(FlashSub_Write256, 0x100, 256, page, sizeof page, 6);
    }
    ASSERT_TRUE(link->waitForCount(4));
    std::map<uint16_t, int> framesBySlot;
    for (uint8_t sub : {kLowErase, kLowWrite})
        for (const auto& p : link->upgradeFrames(sub)) ++framesBySlot[static_cast<uint16_t>(p[1] | p[2] << 8)];
    EXPECT_EQ(framesBySlot, (std::map<uint16_t, int>{{33, 2}, {34, 2}}))
        << "one erase and one write for each chosen board (FPGA slots 33 and 34), none to all slots or to slot 19";
}
