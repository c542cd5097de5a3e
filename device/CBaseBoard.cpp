/*
 * Keeps a board's identity, its sensor readings and its chip version records up to date. The two
 * record updates search by key, overwrite a match that differs or append a new entry, and return 1
 * when something was stored. Chip records are read and written under m_chipMutex and leave as
 * copies, so a caller holds no reference into the vector.
 */
#include "device/CBaseBoard.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>

#include "device/BoardTypes.h"

// Leaves the FPGA index, embedded mark and host board as they were, unlike initBoardInfo.
void CBaseBoard::updateBoardInfo(uint16_t slot, uint8_t boardType, uint8_t boardSet, uint32_t valid) {
    m_slot = m_slotCopy = slot;
    m_fpgaSlot = slot;
    m_boardType = boardType;
    m_boardSet = boardSet;
    m_valid = valid & 0xFF;
}

void CBaseBoard::setPlugged(uint8_t boardSet, uint32_t valid) {
    m_boardSet = boardSet;
    m_valid = valid & 0xFF;
}

void CBaseBoard::initBoardInfo(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType, uint8_t fpgaIdx,
                               uint8_t boardSet, uint32_t valid, uint8_t embedded, uint16_t hostBoard) {
    m_slot = m_slotCopy = slot;
    m_fpgaSlot = fpgaSlot;
    m_boardType = boardType;
    m_fpgaIdx = fpgaIdx;
    m_boardSet = boardSet;
    m_valid = valid;
    m_embedded = embedded;
    m_hostBoard = hostBoard;
}

int CBaseBoard::updateSensorInfo(const tagSBoardSensorInfo& info) {
    for (auto& s : m_sensors) {
        if (s.kind != info.kind || s.index != info.index) continue;
        // The comparison is with the stored reading, so slow drift adds up until it passes 300:
        // from 4000, 4300 is dropped and 4301 is stored. A change of sign shows in state and is
        // stored at once.
        if (s.state == info.state && std::abs(int(s.value) - int(info.value)) <= 300) return 0;
        s = info;
        return 1;
    }
    m_sensors.push_back(info);
    return 1;
}

std::optional<tagSBoardSensorInfo> CBaseBoard::getSensorInfo(size_t pos) const {
    if (pos >= m_sensors.size()) return std::nullopt;
    return m_sensors[pos];
}

int CBaseBoard::updateChipVersion(const tagSChipVersionInfo& info) {
    std::lock_guard<std::mutex> lock(m_chipMutex);
    for (auto& c : m_chips) {
        if (c.chipType != info.chipType || c.chipIdx != info.chipIdx) continue;
        // The record is packed, so the compared bytes include no padding.
        if (std::memcmp(&c, &info, sizeof(info)) == 0) return 0;
        c = info;
        return 1;
    }
    m_chips.push_back(info);
    return 1;
}

std::optional<tagSChipVersionInfo> CBaseBoard::findChipVersion(uint8_t chipType, uint8_t chipIdx) const {
    std::lock_guard<std::mutex> lock(m_chipMutex);
    for (const auto& c : m_chips)
        if (c.chipType == chipType && c.chipIdx == chipIdx) return c;
    return std::nullopt;
}

std::vector<tagSChipVersionInfo> CBaseBoard::getChipVersionInfos() const {
    std::lock_guard<std::mutex> lock(m_chipMutex);
    if (isInputBoardType20To22(m_boardType))
        spdlog::debug("{}: slot={}, boardType={}, chipCnt={}", "getChipVersionInfos", m_slot, m_boardType,
                      m_chips.size());
    return m_chips;
}

// Resets upgradeState but leaves stateBit3; an unknown chip is ignored.
void CBaseBoard::clearChipUpgradeFlag(uint8_t chipType, uint8_t chipIdx) {
    std::lock_guard<std::mutex> lock(m_chipMutex);
    for (auto& c : m_chips) {
        if (c.chipType == chipType && c.chipIdx == chipIdx) {
            c.upgradeState = 0;
            return;
        }
    }
}
