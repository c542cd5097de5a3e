// Read-only views of the boards for the data blocks, the frame builders and
// the status steps, and the chip lookups of the upgrade code.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "core/LogRateLimit.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/CMainBoardSimulator.h"
#include "device/COutputBoardSimulator.h"

namespace {

// Expected board count of board sets 1 to 6.
constexpr uint32_t kExpectedBoards[7] = {0, 1, 0, 1, 1, 1, 0};
// The slot counter of the board list covers one byte of slots.
constexpr unsigned kLastListedSlot = 0xFF;

// Keeps the order in which the types first appear: boards of types 0x21, 0x20, 0x21 give 0x21,
// 0x20.
template <typename Boards>
std::vector<uint8_t> distinctTypes(const Boards& boards) {
    std::vector<uint8_t> types;
    for (const auto* b : boards)
        if (std::find(types.begin(), types.end(), b->getBoardType()) == types.end()) types.push_back(b->getBoardType());
    return types;
}

// Writes the set into both fields. getBoardInfoList later overwrites boardSet with that of the
// real board, while expectedBoardSet goes on telling what the slot was listed for.
tagSBoardListEntry listEntry(uint8_t boardSet, uint16_t slot, uint8_t boardType) {
    tagSBoardListEntry e{};
    e.boardSet = boardSet;
    e.slot = slot;
    e.boardType = boardType;
    e.expectedBoardSet = boardSet;
    return e;
}

}  // namespace

// Falls back to a default-made record when there is no usable main board, so getBoardInfoList can
// read the slot ranges without a check of its own.
tagSBoardSlotInfo CDeviceSimulatorHelper::getMainBoardSlotInfo() const {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    return main ? main->getBoardSlotInfo() : tagSBoardSlotInfo{};
}

uint8_t CDeviceSimulatorHelper::getMainBoardStateFlag() const {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    return main ? main->getReportedState() : 0;
}

uint8_t CDeviceSimulatorHelper::getMainBoardReportedCount() const {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    return main ? main->getReportedCount() : 0;
}

// The main board only decides whether there is a reading at all; the figure itself comes from
// getRkChipTemperature. An empty result means no usable main board, which a plain 0 could not
// express.
std::optional<int16_t> CDeviceSimulatorHelper::getMainBoardTemperature() const {
    CMainBoardSimulator* main = m_simulator ? m_simulator->getMainBoard(true) : nullptr;
    if (!main) return std::nullopt;
    return getRkChipTemperature();
}

// The bound check keeps a set number from outside the table from reading past it: set 3 gives 1,
// set 6 gives 0 and set 200 also gives 0.
uint32_t CDeviceSimulatorHelper::getExpectedBoardCount(uint8_t boardSet) {
    return boardSet < std::size(kExpectedBoards) ? kExpectedBoards[boardSet] : 0;
}

std::vector<CSubBoardSimulator*> CDeviceSimulatorHelper::getUsableBoardsOfSet(uint8_t boardSet) const {
    std::vector<CSubBoardSimulator*> out;
    if (!m_simulator) return out;
    for (CSubBoardSimulator* b : m_simulator->getSubBoardList(true))
        if (b->getBoardSet() == boardSet) out.push_back(b);
    // Too many boards are only logged; the caller still gets the whole list. For a set with an
    // expected count of 0, a single board is enough for the message.
    if (out.size() > getExpectedBoardCount(boardSet))
        spdlog::error("real board cnt not equal to preset board cnt {}", out.size());
    return out;
}

std::vector<uint8_t> CDeviceSimulatorHelper::getInputBoardTypes() const {
    return m_simulator ? distinctTypes(m_simulator->getInputBoardList(true)) : std::vector<uint8_t>{};
}

std::vector<uint8_t> CDeviceSimulatorHelper::getOutputBoardTypes() const {
    return m_simulator ? distinctTypes(m_simulator->getOutputBoardList(true)) : std::vector<uint8_t>{};
}

std::vector<uint8_t> CDeviceSimulatorHelper::getLedOutputBoardTypes() const {
    return m_simulator ? distinctTypes(m_simulator->getLedOutputBoardList(true)) : std::vector<uint8_t>{};
}

// Builds the list in two passes: first the three fixed boards and one empty entry for each slot in
// the input and output ranges, then the details of the valid boards laid over the entries with
// their slot. A board whose slot has no entry is left out, and an entry without a board keeps type
// 0 or its fixed type.
std::vector<tagSBoardListEntry> CDeviceSimulatorHelper::getBoardInfoList() const {
    std::vector<tagSBoardListEntry> list = {
        listEntry(EBoardSet_MainBoard, 0xF0, 0xF0),
        listEntry(EBoardSet_FrontBoard, 0xF8, 0xF8),
        listEntry(EBoardSet_PreviewOutBoard, 0xC0, 0xC0),
    };
    const tagSBoardSlotInfo slots = getMainBoardSlotInfo();
    // The slot ranges come from the FPGA: a range end beyond one byte of
    // slots is cut there, so the walk always ends.
    auto addRange = [&](uint8_t boardSet, unsigned first, unsigned last) {
        // The counter is wider than a byte, so it can step past 0xFF and end the loop. A range of
        // 0x10 to 0x13 adds four entries; one whose start lies beyond its end adds none.
        for (unsigned s = first; s <= std::min(last, kLastListedSlot); ++s)
            list.push_back(listEntry(boardSet, static_cast<uint16_t>(s), 0));
    };
    addRange(EBoardSet_VideoInputBoard, slots.inputBoardSlotStartFpga, slots.inputBoardSlotEndFpga);
    addRange(EBoardSet_VideoOutputBoard, slots.outputBoardSlotStartFpga, slots.outputBoardSlotEndFpga);

    if (!m_simulator) return list;
    // Asks for the unfiltered list and checks validity itself, because disabled boards also belong
    // in the result and are marked by a flag.
    for (CSubBoardSimulator* board : m_simulator->getSubBoardList(false)) {
        if (!board->isValid()) continue;
        for (auto& entry : list) {
            // Matched by slot alone, with no break after a hit: if the ranges overlap, each entry
            // with that slot is filled.
            if (entry.slot != board->getSlot()) continue;
            entry.boardSet = board->getBoardSet();
            entry.boardType = board->getBoardType();
            // Bit 0x01 tells that a board was found for the slot. A plain board gives 0x01, a
            // disabled one 0x21, and one both disabled and embedded 0x31.
            entry.flags = static_cast<uint8_t>(1 | (board->isDisabled() ? 0x20 : 0) | (board->isEmbedded() ? 0x10 : 0));
            entry.hostBoard = board->getHostBoard();
        }
    }
    return list;
}

namespace {

// The usable board with this slot and type and its chip-list entry, logged
// as the upgrade code expects when either is missing.
CSubBoardSimulator* findChipBoard(CDeviceSimulator* sim, uint16_t slot, uint8_t boardType, uint8_t chipType,
                                  uint8_t chipIdx) {
    CSubBoardSimulator* board = sim ? sim->getSubBoard(slot, boardType, true) : nullptr;
    if (!board) {
        ZELVO_LOG_LIMITED(spdlog::level::warn, "Can't find subboard slot: 0x{:02x} type: 0x{:02x}", slot, boardType);
        return nullptr;
    }
    // The chip entry only proves that the board lists the chip. The board is what is returned, and
    // callers fetch or clear the chip's record through it.
    for (const auto& chip : board->getChipList())
        if (chip.chipType == chipType && chip.chipIdx == chipIdx) return board;
    ZELVO_LOG_LIMITED(spdlog::level::warn, "Can't find chip index: 0x{:02x} type: 0x{:02x}", chipIdx, chipType);
    return nullptr;
}

}  // namespace

// Reads one bit of the chip's upgrade state. A missing board, chip or record and an unknown step
// all answer false, so a caller cannot tell them from a step that is still open.
bool CDeviceSimulatorHelper::isChipUpgradeStepDone(uint16_t slot, uint8_t boardType, uint8_t chipType,
                                                   uint8_t chipIdx, uint8_t step) const {
    CSubBoardSimulator* board = findChipBoard(m_simulator, slot, boardType, chipType, chipIdx);
    if (!board) return false;
    const auto chip = board->findChipVersion(chipType, chipIdx);
    // Steps do not follow the bit order: step 0 reads bit 3, step 1 bit 2, step 2 bit 0 and step 3
    // bit 1. A state of 0x08 therefore means that only step 0 is done.
    static constexpr uint8_t kStepBit[4] = {3, 2, 0, 1};
    // Has to come before the table access, as a step above 3 would index past its four entries.
    if (!chip || step > 3) return false;
    return (chip->upgradeState >> kStepBit[step]) & 1;
}

void CDeviceSimulatorHelper::clearChipUpgradeState(uint16_t slot, uint8_t boardType, uint8_t chipType,
                                                   uint8_t chipIdx) {
    if (CSubBoardSimulator* board = findChipBoard(m_simulator, slot, boardType, chipType, chipIdx))
        board->clearChipUpgradeFlag(chipType, chipIdx);
}

// Adds the version of one chip for each usable board of the type, keyed by slot. The map is not
// cleared first, so entries the caller already holds for other slots stay in it.
void CDeviceSimulatorHelper::getChipVersionsByType(uint8_t boardType, uint8_t chipType, uint8_t chipIdx,
                                                   ChipVersions& out) const {
    if (!m_simulator) return;
    const auto boards = m_simulator->getSubBoardListByType(boardType, true);
    // Asked for every block of a firmware package a host may import again and again.
    ZELVO_LOG_LIMITED(spdlog::level::info, "subListSize:{}", boards.size());
    for (CSubBoardSimulator* board : boards) {
        for (const auto& chip : board->getChipList()) {
            ZELVO_LOG_LIMITED(spdlog::level::info, "get chipType {} sameTypeChipIdx {} allChipIdx:{} chipIdx:{}",
                              chip.chipType, chip.chipIdx, chip.addrIdx, chipIdx);
            if (chip.chipType != chipType || chip.chipIdx != chipIdx) continue;
            const auto record = board->findChipVersion(chipType, chipIdx);
            if (!record) continue;
            ZELVO_LOG_LIMITED(spdlog::level::info, "get version");
            uint8_t bytes[sizeof(tagSChipVersionInfo)];
            // Copied into bytes so that the fields can be read by offset. The offsets up to 15 tie
            // this code to the record's layout: a change to the structure must be followed here.
            std::memcpy(bytes, &*record, sizeof bytes);
            // Bytes 11 to 14 form a little-endian number whatever the host's byte order, and byte
            // 15 is added to it. Bytes 0x10, 0x02, 0, 0 give 528; with 5 in byte 15 the result is
            // 533.
            const uint32_t version = uint32_t(bytes[11]) | uint32_t(bytes[12]) << 8 | uint32_t(bytes[13]) << 16 |
                                     uint32_t(bytes[14]) << 24;
            out[board->getSlot()] = {version + bytes[15], bytes[6]};
        }
    }
}

std::set<uint32_t> CDeviceSimulatorHelper::getLinkedChipIndexes(uint8_t boardType, uint32_t chipType,
                                                                uint32_t chipIdx) {
    // The FPGAs of these input boards are upgraded as one set.
    static const std::map<std::pair<uint8_t, uint32_t>, std::set<uint32_t>> kLinked = [] {
        // Built once, at the first call; the language makes this initialization of a static local
        // safe when several threads arrive together.
        std::map<std::pair<uint8_t, uint32_t>, std::set<uint32_t>> table;
        for (uint8_t type : {0x20, 0x21, 0x22}) table[{type, 2}] = {0, 1, 2, 3};
        return table;
    }();
    auto it = kLinked.find({boardType, chipType});
    // The result contains the requested index in either case. Board type 0x21 with chip type 2 and
    // index 1 gives 0, 1, 2, 3, while index 5 is not in the set and gives just 5.
    if (it != kLinked.end() && it->second.count(chipIdx)) return it->second;
    return {chipIdx};
}
