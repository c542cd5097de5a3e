/*
 * Applies one FPGA answer to the model of its board. applyBoardAnswer records the board set and
 * the chip, turns the temperature and version fields into sensor and chip-version records, and
 * leaves the rest to the virtual parseBoardAnswer. The last three steps report whether something
 * changed, and their results are ORed into the change bits returned.
 */
#include "device/CSubBoardSimulator.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "device/BoardTypes.h"

// Fallback for a board class without its own parser: sets 2 to 6 index the names from 0, so set 4
// logs EBoardSet_VideoInputBoard. Returning 0 keeps BoardChange_Board out of the result.
int CSubBoardSimulator::parseBoardAnswer(const tagSBoardAnswer& answer) {
    static const char* const kSetNames[] = {"EBoardSet_BackBoard", "EBoardSet_FrontBoard",
                                            "EBoardSet_VideoInputBoard", "EBoardSet_VideoOutputBoard",
                                            "EBoardSet_PreviewOutBoard"};
    const uint8_t set = boardTypeToBoardSet(answer.boardType);
    if (set >= 2 && set <= 6) spdlog::error("{} :Should not be here", kSetNames[set - 2]);
    return 0;
}

int CSubBoardSimulator::applyBoardAnswer(const tagSBoardAnswer& answer, bool plugged) {
    m_boardSet = boardTypeToBoardSet(answer.boardType);
    addChipListEntry(answer);
    int bits = 0;
    if (updateTemperature(answer)) bits |= BoardChange_Sensor;
    if (updateBoardVersion(answer)) bits |= BoardChange_ChipVersion;
    // Raised around the virtual call alone, so isPlugAnswer cannot stay true for a later ordinary
    // answer.
    m_plugAnswer = plugged;
    if (parseBoardAnswer(answer)) bits |= BoardChange_Board;
    m_plugAnswer = false;
    return bits;
}

void CSubBoardSimulator::addChipListEntry(const tagSBoardAnswer& answer) {
    if (answer.embedded == 1) return;
    addChipListEntry(answer.chipIdx, answer.chipIdx, 1);
}

void CSubBoardSimulator::addChipListEntry(uint8_t addrIdx, uint8_t chipIdx, uint8_t chipType) {
    // The same chip may answer again; an entry equal in all three fields is not added twice.
    for (const auto& e : m_chipList)
        if (e.addrIdx == addrIdx && e.chipIdx == chipIdx && e.chipType == chipType) return;
    m_chipList.push_back({addrIdx, chipIdx, chipType});
}

int32_t convertFpgaTemperature(uint16_t word, bool& converted) {
    // Single precision as the FPGA documentation computes it.
    converted = true;
    // Bits 13 and 14 pick the formula: 0x0200 is mode 0 with reading 512, 81.5 degrees, returned
    // as 8150; 0x2A00 is mode 1 with reading 2560, returned as 4183.
    switch ((word >> 13) & 3) {
        case 0: return static_cast<int32_t>((693.0f * float(word & 0x3FF) / 1024.0f - 265.0f) * 100.0f + 0.5f);
        case 1:
            return static_cast<int32_t>((503.975f * float(word & 0xFFF) / 4096.0f - 273.15f) * 100.0f + 0.5f);
        default: converted = false; return 0;
    }
}

int CSubBoardSimulator::updateTemperature(const tagSBoardAnswer& answer) {
    if (answer.boardType == 0 || !answer.isValid() || answer.temperatureValid == 0) return 0;
    uint16_t word = answer.temperatureWord;
    bool converted = false;
    const int32_t t = convertFpgaTemperature(word, converted);
    // A converted word counts as valid whatever its own bit 15 said; that bit becomes state bit 0
    // below.
    if (converted) word |= 0x8000;
    tagSBoardSensorInfo info{};
    info.kind = 1;
    info.index = answer.chipIdx;
    // The value holds only the magnitude, so state bit 1 marks results below 1: -2115 is stored as
    // 2115 with state 3.
    info.state = static_cast<uint16_t>(((word >> 15) & 1) | (t < 1 ? 2 : 0));
    info.value = static_cast<uint16_t>(std::abs(t));
    return updateSensorInfo(info);
}

int CSubBoardSimulator::updateBoardVersion(const tagSBoardAnswer& answer) {
    if (answer.boardType == 0 || !answer.isValid() || answer.versionValid == 0) return 0;
    const uint8_t s = answer.upgradeState;
    tagSChipVersionInfo info{};
    info.chipType = 1;
    info.chipIdx = answer.chipIdx;
    // Bits 0 to 2 stay in place, bit 4 moves down to bit 3, and the original bit 3 goes to
    // stateBit3: 0x15 gives 0x0D and stateBit3 0.
    info.upgradeState = static_cast<uint8_t>((s & 1) | (s & 2) | (s & 4) | ((s >> 4 & 1) << 3));
    info.stateBit3 = (s >> 3) & 1;
    const uint8_t f = answer.versionF ? answer.versionF : 1;
    info.version16 = f;
    info.version8 = f;
    info.versionB = answer.versionB;
    info.versionA = answer.versionA;
    info.versionC = answer.versionC;
    info.versionD = answer.versionD;
    info.versionE = answer.versionE;
    info.versionC6 = static_cast<uint16_t>(answer.versionC << 6);
    info.versionAddress = answer.u32(tagSBoardAnswer::kVersionAddressOffset);
    if (isInputBoardType20To22(answer.boardType))
        spdlog::debug("{}: slot={}, boardType={}, chipType={}, chipIdx={}, eraseDone={}, checkDone={}, checkSuccess={}",
                      "updateBoardVersion", +answer.slot, +answer.boardType, +info.chipType, +info.chipIdx,
                      (info.upgradeState >> 3) & 1, (info.upgradeState >> 2) & 1, info.upgradeState & 1);
    return updateChipVersion(info);
}
