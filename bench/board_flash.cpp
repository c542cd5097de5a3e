// Board flash upgrade throughput: a 1 MiB image written by the board flash
// upgrader through the raw Ethernet output thread (which paces each page by
// its frame interval W) into an emulated flash chip, at the page weights
// W = 1, 6 and 10 ms; beside it the upgrader's own pacing bound
// 256 B / (W + 0.5 ms) and the link's 256 B / W ms. Then the same with
// virtual time and a link that only counts: what the code itself can do.
// Last, the cost of the output threads' restriction query, idle and busy.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/support/InProcessModel.h"
#include "bench/support/Timing.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CSubBoardSimulator.h"
#include "platform/DeviceRoot.h"
#include "platform/EmulatedChassis.h"
#include "protocol/CFpgaBoardInfoProcessor.h"
#include "platform/EmulatedFlashChip.h"
#include "tests/support/FwPackageBuilder.h"
#include "upgrade/CFlashBoardFwUpgrade.h"
#include "upgrade/CUpgradeManager.h"
#include "upgrade/UpgradeClock.h"

namespace {

constexpr uint32_t kImage = 1u << 20;
constexpr uint16_t kSlot = 17;
constexpr uint8_t kBoardType = 0x21;

struct SWeightCase {
    const char* what;
    uint16_t slot;
    uint8_t boardType;
    uint8_t chipClass;
    uint8_t chipTypeCode;  // in the package
};

// The chip's state byte (report bits) as the model keeps it.
uint8_t modelStateOf(uint8_t reported) {
    return static_cast<uint8_t>((reported & 1) | (reported & 4) | ((reported >> 4 & 1) << 3));
}

// The main board as the chassis reports it (its FPGA is chip 0 of class 1),
// or an input board in slot 17 whose chip 0 of `chipClass` is the flash chip.
CSubBoardSimulator* addBoard(const SWeightCase& c) {
    // The main board first: it names slot 17 an input slot.
    const auto part =
        platform::buildStatusReport({{"mainBoard", {{"inputSlots", {{"first", kSlot}, {"last", kSlot}}}}}}).at(0);
    auto frame = makeFrameWrapper();
    frame->assignData(part.data(), part.size());
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CFpgaBoardInfoProcessor::processPart(*frame);
        if (c.boardType == 0xF0) return CDeviceSimulator::getInstance()->getSubBoard(0xF0, 0xF0, true);
    }
    const uint8_t chipClass = c.chipClass;
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulator* sim = CDeviceSimulator::getInstance();
    CSubBoardSimulator* board = sim->getSubBoard(kSlot, kBoardType, false);
    if (!board) board = sim->createSubBoard(kSlot, kSlot, kBoardType, kBoardType, EBoardSet_VideoInputBoard, 1, 0, 0);
    board->addChipListEntry(0, 0, chipClass);
    tagSChipVersionInfo record{};
    record.chipType = chipClass;
    record.versionAddress = 0;
    board->updateChipVersion(record);
    return board;
}

void setChipState(CSubBoardSimulator* board, uint8_t chipClass, uint8_t state) {
    auto record = board->findChipVersion(chipClass, 0);
    if (!record) return;
    record->upgradeState = state;
    board->updateChipVersion(*record);
}

// Hands raw Ethernet frames to the chip and stamps the write frames.
class ChipSink : public COutputLinkSink {
public:
    platform::EmulatedFlashChip* chip = nullptr;
    std::atomic<int64_t> firstWriteNs{0}, lastWriteNs{0};
    std::atomic<uint64_t> writes{0};
    void sendData(const FrameWrapperPtr& sfw) override {
        const auto bytes = sfw->bytes();
        if (bytes.size() <= 32 + 17) return;
        const uint8_t* p = bytes.data() + 32;
        if (chip) chip->takeLowUpgradeFrame(p, bytes.size() - 32);
        if (p[16] == 6 && p[17] == 134) {
            const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
            if (writes.fetch_add(1) == 0) firstWriteNs = now;
            lastWriteNs = now;
        }
    }
};

// Virtual time: every wait passes at once, with the chip always done.
class InstantClock : public IUpgradeClock {
public:
    CSubBoardSimulator* board = nullptr;
    uint8_t chipClass = 1;
    void sleepFor(std::chrono::microseconds) override {
        zelvo::ModelLock lock(zelvo::modelMutex());
        setChipState(board, chipClass, 0x08 | 0x04 | 0x01);
    }
};

std::shared_ptr<const tagSFwChipBlock> packageBlock(const std::string& path, const SWeightCase& c) {
    zelvotest::FwChipImage image;
    image.boardType = c.boardType;
    image.chipTypeCode = c.chipTypeCode;
    image.patternSize = kImage;
    zelvotest::FwPackageBuilder().chip(image).writeTo(path);
    auto block = std::make_shared<tagSFwChipBlock>();
    // The one chip block: its head right after the file header.
    std::ifstream in(path, std::ios::binary);
    in.seekg(zelvotest::FwPackageBuilder::kHeaderSize);
    in.read(reinterpret_cast<char*>(&block->head), sizeof block->head);
    block->imageStart = zelvotest::FwPackageBuilder::kHeaderSize + sizeof block->head;
    block->imageEnd = block->imageStart + kImage;
    block->package = CFwPackageFile::open(path);
    block->slotStates[c.slot] = kSlotUpgradeable;
    return block;
}

}  // namespace

int main() {
    bench::InProcessModel model("bench_board_flash");
    const std::string root = platform::dataRoot();
    const SWeightCase cases[] = {
        {"main-board FPGA, class 1", 0xF0, 0xF0, 1, 1},
        {"input-board MCU, class 2", kSlot, kBoardType, 2, 0},
        {"input-board FPGA, class 1", kSlot, kBoardType, 1, 1},
    };
    std::printf("board_flash: 1 MiB image, 4096 pages of 256 B\n");
    std::printf("  %-34s %12s %12s %12s %12s\n", "case", "link MB/s", "bound MB/s", "link-only", "virtual MB/s");
    for (const SWeightCase& c : cases) {
        const uint8_t chipClass = c.chipClass;
        CSubBoardSimulator* board = addBoard(c);
        platform::SFlashChipConfig config;
        config.slot = c.slot;
        config.boardType = c.boardType;
        config.chipClass = chipClass;
        config.size = kImage;
        platform::EmulatedFlashChip chip(config);
        auto sink = std::make_shared<ChipSink>();
        sink->chip = &chip;
        OutputLinks::registerSink(EOutputLink::FpgaLan, sink);
        const auto block = packageBlock(root + "/bench.fw", c);
        tagSUpgradeChip selected{.slot = c.slot, .boardType = c.boardType, .chipClass = chipClass, .chipIdx = 0};

        // Real time: the chip's state reaches the model every 100 ms, as reports do.
        std::atomic<bool> stop{false};
        std::thread reporter([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                zelvo::ModelLock lock(zelvo::modelMutex());
                setChipState(board, chipClass, modelStateOf(chip.stateByte()));
            }
        });
        CFlashBoardFwUpgrade real({selected}, block, 0, {}, nullptr);
        real.initFlashParam(kImage);
        const uint32_t weight = real.getPageWeight();
        const auto start = bench::Clock::now();
        real.upgrade();
        const double totalMs = bench::msSince(start);
        stop = true;
        reporter.join();
        const double writeS = double(sink->lastWriteNs - sink->firstWriteNs) / 1e9;
        const double linkMBs = writeS > 0 ? kImage / 1e6 / writeS * (4095.0 / 4096.0) : 0;

        // Virtual time, counting link.
        OutputLinks::registerSink(EOutputLink::FpgaLan, std::shared_ptr<COutputLinkSink>(&model.sink(), [](auto*) {}));
        InstantClock instant;
        instant.board = board;
        instant.chipClass = chipClass;
        setUpgradeClock(&instant);
        CFlashBoardFwUpgrade fast({selected}, block, 0, {}, nullptr);
        const auto vstart = bench::Clock::now();
        fast.upgrade();
        const double virtualS = bench::msSince(vstart) / 1000.0;
        setUpgradeClock(nullptr);
        model.sink().drain();

        const double boundMBs = 256.0 / ((weight + 0.5) / 1000.0) / 1e6;
        const double linkOnlyMBs = 256.0 / (weight / 1000.0) / 1e6;
        std::printf("  %-34s %12.3f %12.3f %12.3f %12.1f   (W=%u, slot state %u, whole upgrade %.1f s)\n", c.what,
                    linkMBs, boundMBs, linkOnlyMBs, kImage / 1e6 / virtualS, weight,
                    unsigned(real.getSlotState(static_cast<int8_t>(c.slot))), totalMs / 1000.0);
    }

    // The restriction query of every output frame.
    CUpgradeManager upgrades;
    constexpr int kCalls = 5'000'000;
    auto timeCalls = [&] {
        const auto start = bench::Clock::now();
        int restricted = 0;
        for (int i = 0; i < kCalls; ++i) restricted += upgrades.isOutputRestricted() ? 1 : 0;
        return std::make_pair(bench::usSince(start) * 1000.0 / kCalls, restricted);
    };
    const auto [idleNs, idleHits] = timeCalls();
    // Busy: one running upgrader that writes no restricted link.
    struct Held : CFwUpgradeBase {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        explicit Held(CUpgradeManager* creator) : CFwUpgradeBase({}, nullptr, 0, {}, creator) {}
        void upgrade() override {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return open; });
        }
        void lockIO(bool) override {}
    };
    auto held = std::make_shared<Held>(&upgrades);
    upgrades.fileUpgrader(held, 0);
    upgrades.startScheduler();
    while (!upgrades.isUpgrading()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto [busyNs, busyHits] = timeCalls();
    {
        std::lock_guard<std::mutex> lock(held->m);
        held->open = true;
    }
    held->cv.notify_all();
    while (upgrades.isUpgrading()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("isOutputRestricted: idle %.1f ns a call (%d true), busy %.1f ns a call (%d true)\n", idleNs,
                idleHits, busyNs, busyHits);
    model.exit(0);
}
