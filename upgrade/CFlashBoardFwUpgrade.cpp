/*
 * Erases, writes and checks one firmware image on the chips of a list and turns their reports into
 * one result per slot. upgrade() finds the flash address, refuses what it cannot flash, then runs
 * flashBoardClean, one of the two write methods and flashBoardCrcCheck, in that order. The steps
 * send through sendFlashCommand, which picks a serial line or FPGA frames, and the erase and the
 * check learn their outcome by polling chipStepDone. Results gather in m_slotStates, which
 * sendCurrentStatus sends out with the percent. upgrade() holds m_flashMutex through all its
 * steps, so the methods it calls lock that recursive mutex again.
 */
#include "upgrade/CFlashBoardFwUpgrade.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <set>

#include "platform/ByteWriter.h"
#include "core/Crc32.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CSubBoardSimulator.h"
#include "fpga/FlashFrames.h"
#include "upgrade/CArmToFrontFrame0040.h"
#include "upgrade/UpgradeClock.h"

namespace {

constexpr uint8_t kFrontPanelType = 0xF8;
constexpr uint8_t kPowerBoardType = 0xF9;
constexpr uint8_t kMainBoardType = 0xF0;
constexpr uint32_t kSectorBytes = 0x10000;
constexpr uint32_t kPageBytes = 256;
// The chips are first asked once 300 units a sector have passed, at 100 units a poll, and the wait
// ends after 40 polls a sector. For 16 sectors that is 48 polls (4.8 s) before the first look and
// a limit of 640 polls (64 s).
constexpr uint32_t kEraseUnitsPerSector = 300;
constexpr uint32_t kErasePollsPerSector = 40;
constexpr int32_t kErasePollUnits = 100;
constexpr auto kErasePoll = std::chrono::milliseconds(100);
constexpr int kCheckPolls = 100;
constexpr auto kCheckPoll = std::chrono::milliseconds(300);
constexpr int32_t kCheckPollUnits = 300;
constexpr int32_t kCheckUnitsCap = 4999;
constexpr int32_t kCheckQuietUnits = 1700;

// Step bits of a chip in the model.
constexpr uint8_t kStepErased = 0;
constexpr uint8_t kStepCheckFinished = 1;
constexpr uint8_t kStepCheckPassed = 2;

std::chrono::microseconds millis(double ms) { return std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0)); }

}  // namespace

CFlashBoardFwUpgrade::CFlashBoardFwUpgrade(std::vector<tagSUpgradeChip> chips,
                                           std::shared_ptr<const tagSFwChipBlock> block, uint16_t hostSerial,
                                           const tagSRequesterLink& requester, CEventCreator* creator)
    : CFwUpgradeBase(std::move(chips), std::move(block), hostSerial, requester, creator) {
    // Reads m_chips because the chips parameter has been moved from by now. A slot with several
    // chips gets one entry, since emplace leaves an existing key alone.
    for (const tagSUpgradeChip& chip : m_chips) m_slotStates.emplace(static_cast<int8_t>(chip.slot), Slot_Written);
    spdlog::debug("CFlashBoardFwUpgrade constructed");
}

bool CFlashBoardFwUpgrade::setChipProgress(int8_t slot, uint8_t state) {
    std::lock_guard<std::recursive_mutex> lock(m_flashMutex);
    m_slotStates[slot] = state;
    return true;
}

// A slot without an entry reads as Slot_Written, the value sendCurrentStatus would enter for it. A
// call from another thread waits while upgrade() runs, which keeps the mutex until it returns.
uint8_t CFlashBoardFwUpgrade::getSlotState(int8_t slot) const {
    std::lock_guard<std::recursive_mutex> lock(m_flashMutex);
    const auto found = m_slotStates.find(slot);
    return found == m_slotStates.end() ? uint8_t{Slot_Written} : found->second;
}

bool CFlashBoardFwUpgrade::allSlotsIn(uint8_t state) const {
    std::lock_guard<std::recursive_mutex> lock(m_flashMutex);
    for (const auto& [slot, s] : m_slotStates)
        if (s != state) return false;
    return true;
}

void CFlashBoardFwUpgrade::sendCurrentStatus() {
    const uint16_t percent = getPercent();
    for (const tagSUpgradeChip& chip : m_chips) {
        uint8_t state;
        {
            std::lock_guard<std::recursive_mutex> lock(m_flashMutex);
            state = m_slotStates.try_emplace(static_cast<int8_t>(chip.slot), Slot_Written).first->second;
        }
        sendStatus(chip, percent, state);
    }
}

void CFlashBoardFwUpgrade::lockIO(bool lock) {
    if (!m_chips.empty() && m_chips.front().boardType == kFrontPanelType) CArmToFrontFrame0040::lockFrontPanel(lock);
}

bool CFlashBoardFwUpgrade::FindEachBoardVersionAddress(uint16_t slot, uint8_t boardType, uint8_t chipClass,
                                                       uint8_t chipIdx, uint32_t& address) {
    // The board pointer is used under the model lock until the address has been copied out. On
    // false, address keeps the value the caller gave it.
    zelvo::ModelLock lock(zelvo::modelMutex());
    const CSubBoardSimulator* board = CDeviceSimulator::getInstance()->getSubBoard(slot, boardType, true);
    if (!board) return false;
    bool listed = false;
    for (const tagSChipListEntry& entry : board->getChipList())
        listed |= entry.chipType == chipClass && entry.chipIdx == chipIdx;
    if (!listed) return false;
    const auto record = board->findChipVersion(chipClass, chipIdx);
    if (!record) return false;
    address = record->versionAddress;
    return true;
}

bool CFlashBoardFwUpgrade::chipStepDone(const tagSUpgradeChip& chip, uint8_t step) const {
    // Taken while the polling steps hold m_flashMutex, so the order is m_flashMutex first, then
    // the model mutex. Code that holds the model mutex must not call a method that locks
    // m_flashMutex, or two threads can block each other.
    zelvo::ModelLock lock(zelvo::modelMutex());
    return helper().isChipUpgradeStepDone(static_cast<uint16_t>(chip.slot), static_cast<uint8_t>(chip.boardType),
                                          static_cast<uint8_t>(chip.chipClass), static_cast<uint8_t>(chip.chipIdx),
                                          step);
}

// Called right after an erase or check command goes out, so that step bits left from an earlier
// one are not taken for its answer.
void CFlashBoardFwUpgrade::clearChipStates() const {
    zelvo::ModelLock lock(zelvo::modelMutex());
    for (const tagSUpgradeChip& chip : m_chips)
        helper().clearChipUpgradeState(static_cast<uint16_t>(chip.slot), static_cast<uint8_t>(chip.boardType),
                                       static_cast<uint8_t>(chip.chipClass), static_cast<uint8_t>(chip.chipIdx));
}

void CFlashBoardFwUpgrade::sendLowUpgrade(const tagSFlashCommand& command, size_t dataLength, int intervalMs) {
    std::lock_guard<std::recursive_mutex> lock(m_flashMutex);
    // Turns the chip type field back into a chip class. sendFlashCommand writes 2 for class 2 and
    // 3 for the rest, which come out here as 2 and 1; a field other than 1, 2 or 3 gives class 0.
    uint8_t chipClass = 0;
    if (command.chipTypeField == 1 || command.chipTypeField == 2) chipClass = 2;
    if (command.chipTypeField == 3) chipClass = 1;
    sLowUpgrade(command.slot, command.boardType, chipClass, command.chipIdx, lowUpgradeSubCommand(command.subCommand),
                command.address, command.length, dataLength ? command.data : nullptr, dataLength, intervalMs);
}

// Fills one command from the first chip and repeats it per slot, changing just slot and indexByte,
// so the chips of a list must share board type, class and index. Two chips in one slot make one
// command, with the third value of the first one listed. Data beyond the command's buffer is cut,
// and intervalMs has an effect on the FPGA path alone.
void CFlashBoardFwUpgrade::sendFlashCommand(uint8_t subCommand, uint32_t address, uint32_t length,
                                            const uint8_t* data, size_t dataLength, int intervalMs) {
    if (m_chips.empty()) return;
    const tagSUpgradeChip& first = m_chips.front();
    tagSFlashCommand command{};
    command.boardType = static_cast<uint8_t>(first.boardType);
    command.chipIdx = static_cast<uint8_t>(first.chipIdx);
    command.chipTypeField = first.chipClass == 2 ? 2 : 3;
    command.subCommand = subCommand;
    command.address = address;
    command.length = length;
    dataLength = std::min(dataLength, sizeof command.data);
    if (data && dataLength) std::memcpy(command.data, data, dataLength);
    else dataLength = 0;

    // One command per slot of the list, each with that slot's chip.
    std::map<uint16_t, uint8_t> targets;
    for (const tagSUpgradeChip& chip : m_chips)
        targets.try_emplace(static_cast<uint16_t>(chip.slot), static_cast<uint8_t>(chip.third));

    // Chip 0 of class 2 on these three boards is reached over a serial line. Another chip of the
    // same board, such as a class-1 chip on the main board, goes out as an FPGA frame.
    const bool viaMcu = first.chipClass == 2 && first.chipIdx == 0 &&
                        (first.boardType == kMainBoardType || first.boardType == kPowerBoardType ||
                         first.boardType == kFrontPanelType);
    for (const auto& [slot, indexByte] : targets) {
        command.slot = slot;
        command.indexByte = indexByte;
        if (!viaMcu) {
            sendLowUpgrade(command, dataLength, intervalMs);
            continue;
        }
        // For a CRC check, length is the range to check, while the data is the four CRC bytes.
        // Otherwise its low 16 bits give the data size: a page adds 256, and an erase of 3 sectors
        // (0x30000) adds 0, leaving the head alone.
        const size_t size =
            subCommand == FlashSub_CrcCheck ? kFlashCommandHead + 4 : kFlashCommandHead + (length & 0xFFFF);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&command);
        if (first.boardType == kMainBoardType) CFlashOperation::OpMainArmBoardFlash(size, bytes);
        else if (first.boardType == kPowerBoardType) CFlashOperation::OpPowerBoardFlash(size, bytes);
        else CFlashOperation::OpFrontPanelFlash(size, bytes);
    }
}

// Sends one erase for the whole range, then polls until each chip has confirmed, the polls run out
// or a stop is asked. A chip not confirmed by then marks its slot, even if another chip there was
// erased; upgrade() decides whether to go on.
void CFlashBoardFwUpgrade::flashBoardClean(uint32_t address) {
    spdlog::info("FlashBoardClean start");
    const uint32_t budget = m_sectorCount * kErasePollsPerSector;
    const uint32_t eraseUnits = m_sectorCount * kEraseUnitsPerSector;
    sendFlashCommand(FlashSub_Erase, address, m_sectorCount * kSectorBytes, nullptr, 0, 0);
    clearChipStates();
    std::vector<bool> erased(m_chips.size(), false);
    uint32_t spent = 0;
    for (uint32_t poll = 0; poll < budget && !stopAsked(); ++poll) {
        spdlog::debug("flashBoardClean: {}/{}", poll, budget);
        upgradeClock().sleepFor(kErasePoll);
        // Progress follows time, not reports, and ends at the planned units, so a slow erase adds
        // no more than a quick one that used them up.
        if (spent < eraseUnits) {
            spent += kErasePollUnits;
            setPercent(addProgress(kErasePollUnits));
        }
        if (spent >= eraseUnits) {
            bool all = true;
            for (size_t i = 0; i < m_chips.size(); ++i) {
                const tagSUpgradeChip& chip = m_chips[i];
                if (!erased[i]) {
                    std::lock_guard<std::recursive_mutex> lock(m_flashMutex);
                    erased[i] = chipStepDone(chip, kStepErased);
                    spdlog::info("loop {}/{} slot={}, chipType={}, chipIdx={} eraseSuccess={}", poll, budget,
                                 chip.slot, chip.chipClass, chip.chipIdx, bool(erased[i]));
                }
                all = all && erased[i];
            }
            if (all) {
                spdlog::info("allEarse Success");
                break;
            }
        }
        if (poll % 10 == 0) sendCurrentStatus();
    }
    for (size_t i = 0; i < m_chips.size(); ++i) {
        const tagSUpgradeChip& chip = m_chips[i];
        spdlog::info("slot={}, chipType={}, chipIdx={} eraseSuccess={}", chip.slot, chip.chipClass, chip.chipIdx,
                     bool(erased[i]));
        if (!erased[i]) setChipProgress(static_cast<int8_t>(chip.slot), Slot_EraseNotConfirmed);
    }
    sendCurrentStatus();
}

// The loop of both writers. fill copies page i into a buffer zeroed beforehand, so a last page
// that is partly filled goes out padded with zeros. A stop takes effect between two pages.
void CFlashBoardFwUpgrade::writePages(const char* line, uint32_t address, uint32_t pages, double sleepExtraMs,
                                      const std::function<void(uint32_t page, uint8_t* bytes)>& fill) {
    // The weight is a page's pause in milliseconds and also its progress units; 0 would divide by
    // zero below, so it counts as 1. With a weight of 5 the status goes out once in 200 pages, and
    // an extra of 2.5 makes the pause 7.5 ms.
    const uint32_t weight = m_pageWeight ? m_pageWeight : 1;
    const uint32_t statusCycle = std::max<uint32_t>(1, 1000 / weight);
    spdlog::info("flashBoardWrite: start address {} secs {}. \r\n", address,
                 static_cast<double>(pages) * kPageBytes * 5.5 / 256.0);
    uint8_t page[kPageBytes];
    for (uint32_t i = 0; i < pages && !stopAsked(); ++i) {
        std::memset(page, 0, sizeof page);
        fill(i, page);
        sendFlashCommand(FlashSub_Write256, address + i * kPageBytes, kPageBytes, page, sizeof page,
                         static_cast<int>(weight));
        upgradeClock().sleepFor(millis(weight + sleepExtraMs));
        setPercent(addProgress(static_cast<int32_t>(weight)));
        if (i % statusCycle == 0) sendCurrentStatus();
    }
    sendCurrentStatus();
    spdlog::info("{}", line);
}

// The four length bytes in front shift the image against the page grid, so the whole stream is
// laid out in memory first. An image of 1000 bytes makes 1008, sent as 4 pages: three full ones,
// then 240 bytes with 16 zeros behind them.
void CFlashBoardFwUpgrade::flashBoardWriteWithCrc(std::istream& package, uint32_t address, uint32_t length,
                                                  uint32_t crc) {
    // Length, image and CRC, built before the first page goes out.
    std::vector<uint8_t> stream(size_t{length} + 8, 0);
    zelvo::putLe32(stream.data(), length);
    package.clear();
    package.seekg(static_cast<std::streamoff>(m_block->imageStart));
    package.read(reinterpret_cast<char*>(stream.data() + 4), length);
    zelvo::putLe32(stream.data() + 4 + length, crc);
    const auto pages = static_cast<uint32_t>((stream.size() + kPageBytes - 1) / kPageBytes);
    writePages("FlashBoardWrite finish. \r\n", address, pages, 2.5, [&](uint32_t i, uint8_t* bytes) {
        const size_t at = size_t{i} * kPageBytes;
        std::memcpy(bytes, stream.data() + at, std::min<size_t>(kPageBytes, stream.size() - at));
    });
}

// Sends the bare image and reads it page by page. The stream is cleared before each seek, since a
// read that hit the end leaves flags set that would make later reads fail. 1000 bytes make 4
// pages, the last with 232 bytes from the package.
void CFlashBoardFwUpgrade::flashBoardWrite(std::istream& package, uint32_t address, uint32_t length) {
    const uint32_t pages = (length + kPageBytes - 1) / kPageBytes;
    writePages("FlashBoardWrite finish. \r\n", address, pages, 0.5, [&](uint32_t i, uint8_t* bytes) {
        const uint32_t at = i * kPageBytes;
        package.clear();
        package.seekg(static_cast<std::streamoff>(m_block->imageStart + at));
        package.read(reinterpret_cast<char*>(bytes), std::min(kPageBytes, length - at));
    });
}

// Sends the expected CRC with the range, then polls two bits a chip: finished and passed. A good
// result needs both, so a chip that stays silent fails like one with a wrong CRC. The outcome
// replaces what the erase left in the slot states.
void CFlashBoardFwUpgrade::flashBoardCrcCheck(uint32_t address, uint32_t length, uint32_t crc) {
    uint8_t expected[4];
    zelvo::putLe32(expected, crc);
    sendFlashCommand(FlashSub_CrcCheck, address, length, expected, sizeof expected,
                     static_cast<int>(m_pageWeight));
    clearChipStates();
    std::vector<bool> finished(m_chips.size(), false), passed(m_chips.size(), false);
    int32_t spent = 0;
    bool allFinishedBefore = false;
    for (int poll = 0; poll < kCheckPolls && !stopAsked(); ++poll) {
        spdlog::debug("flashBoardCrcCheck: remain {}/{}", poll, kCheckPolls);
        upgradeClock().sleepFor(kCheckPoll);
        if (spent <= kCheckUnitsCap) {
            spent += kCheckPollUnits;
            setPercent(addProgress(kCheckPollUnits));
        }
        bool stop = false;
        if (spent >= kCheckQuietUnits) {
            bool all = true;
            std::lock_guard<std::recursive_mutex> lock(m_flashMutex);
            for (size_t i = 0; i < m_chips.size(); ++i) {
                finished[i] = chipStepDone(m_chips[i], kStepCheckFinished);
                passed[i] = chipStepDone(m_chips[i], kStepCheckPassed);
                spdlog::info("flashBoardCrcCheck slot: {} verifyFinish {} verifySuccess={}", m_chips[i].slot,
                             bool(finished[i]), bool(passed[i]));
                all = all && finished[i];
            }
            // Once all finished, one more look: a pass may show a report later.
            if (all && allFinishedBefore) stop = true;
            allFinishedBefore = all;
        }
        if (poll % 3 == 0) sendCurrentStatus();
        if (stop) break;
    }
    setPercent(kPercentDone);
    std::map<int8_t, bool> slotPassed;
    for (size_t i = 0; i < m_chips.size(); ++i) {
        spdlog::info("flashBoardCrcCheck slot: {} verifyFinish {} verifySuccess={}", m_chips[i].slot,
                     bool(finished[i]), bool(passed[i]));
        auto [entry, added] = slotPassed.try_emplace(static_cast<int8_t>(m_chips[i].slot), true);
        // One bad chip fails its slot: if slot 3 has one chip that passed and one that did not
        // finish, it ends as Slot_CheckFailed.
        entry->second = entry->second && finished[i] && passed[i];
    }
    for (const auto& [slot, ok] : slotPassed) setChipProgress(slot, ok ? Slot_Written : Slot_CheckFailed);
    sendCurrentStatus();
}

// Undoes what upgrade() set up before the erase. The front panel flag is raised before the lock
// call and falls after the unlock call, so isFrontPanelFlashing() is true across both.
void CFlashBoardFwUpgrade::endFlashing(bool frontPanel, bool powerBoard) {
    if (powerBoard) m_powerBoardFlashing.store(false);
    lockIO(false);
    if (frontPanel) m_frontPanelFlashing.store(false);
}

void CFlashBoardFwUpgrade::upgrade() {
    if (m_chips.empty() || !m_block) return;
    const tagSUpgradeChip& first = m_chips.front();
    const auto firstSlot = static_cast<int8_t>(first.slot);
    initFlashParam(m_block->head.dataLength);
    spdlog::info("CFlashBoardFwUpgrade::upgrade slot{}, boardType{}", first.slot, m_block->head.boardType);
    std::lock_guard<std::recursive_mutex> whole(m_flashMutex);

    // Used before the flags, the panel lock and the erase, so a refusal leaves the flash untouched
    // and needs no endFlashing().
    auto refuse = [&] {
        setChipProgress(firstSlot, Slot_NotStarted);
        setPercent(kPercentDone);
        sendCurrentStatus();
    };
    uint32_t address = 0;
    if (!FindEachBoardVersionAddress(static_cast<uint16_t>(first.slot), m_block->head.boardType,
                                     static_cast<uint8_t>(first.chipClass), static_cast<uint8_t>(first.chipIdx),
                                     address)) {
        spdlog::error("FindEachBoardVersionAddress failed. slot{}, boardType{}, chipType{}, chipIdx{}", first.slot,
                      m_block->head.boardType, first.chipClass, first.chipIdx);
        refuse();
        return;
    }
    // The package the block was parsed from, open since: a package staged
    // under its name meanwhile is not read.
    if (!m_block->package) {
        spdlog::error("CFlashBoardFwUpgrade::upgrade: the block has no package, slot{} boardType{}", first.slot,
                      first.boardType);
        refuse();
        return;
    }
    CFwPackageStream package(m_block->package);
    const uint32_t length = m_block->head.dataLength;
    // A class-1 chip is erased and checked in whole sectors: an image with a
    // partial sector would be cut and still pass its check.
    if (first.chipClass == 1 && length % kSectorBytes != 0) {
        spdlog::error("CFlashBoardFwUpgrade::upgrade image of {} bytes is not whole 64 KiB sectors, slot{} boardType{}",
                      length, first.slot, first.boardType);
        refuse();
        return;
    }

    const bool powerBoard = first.boardType == kPowerBoardType;
    const bool frontPanel = first.boardType == kFrontPanelType;
    if (powerBoard) m_powerBoardFlashing.store(true);
    if (frontPanel) m_frontPanelFlashing.store(true);
    lockIO(true);

    // A stop ends the pass; the flash steps below end at the stop too.
    const uint32_t crc =
        zelvo::calcStreamRangeCrc32UnlessStopping(package, m_block->imageStart, m_block->imageStart + length).value_or(0);
    flashBoardClean(address);
    // One slot with a confirmed erase is enough to go on: the pages go to each slot of the list,
    // and the check then settles the unconfirmed ones too. With none confirmed, nothing is
    // written.
    if (allSlotsIn(Slot_EraseNotConfirmed)) {
        endFlashing(frontPanel, powerBoard);
        setPercent(kPercentDone);
        setChipProgress(firstSlot, Slot_EraseNotConfirmed);
        sendCurrentStatus();
        return;
    }
    // These chips get the image with its length in front and its CRC behind; a class-1 chip of the
    // main board and the chips of the other boards get the image alone.
    const bool withCrc =
        frontPanel || powerBoard || (first.boardType == kMainBoardType && first.chipClass != 1);
    if (withCrc) flashBoardWriteWithCrc(package, address, length, crc);
    else flashBoardWrite(package, address, length);
    // Also reached when a stop cut the write short. The check command still goes out, but while
    // stopAsked() holds no poll runs, and the slots end as Slot_CheckFailed.
    flashBoardCrcCheck(address, length, crc);
    endFlashing(frontPanel, powerBoard);
}
