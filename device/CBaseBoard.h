#pragma once
// What every board of the chassis shares: where it sits (slot and FPGA
// addressing), what it is (board type and set), whether it may be used, its
// sensor readings and the version records of its chips.
// Guarded by the model mutex, except the chip records, which have their own
// mutex because the upgrade code reads and clears them from its threads.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "device/CAbstractSimulator.h"

#pragma pack(push, 1)
// One sensor reading of a board.
struct tagSBoardSensorInfo {
    uint8_t kind;    // 1 FPGA temperature, 3 main-board system-on-chip temperature
    uint8_t index;   // chip index for kind 1, 0 for kind 3
    uint16_t state;  // bit 0 reading present, bit 1 value negative
    uint16_t value;  // absolute value, 1/100 degree Celsius
    uint8_t reserved[10];
};
static_assert(sizeof(tagSBoardSensorInfo) == 16);

// Version and upgrade state of one chip; sent to the host as is (block 0xF0).
struct tagSChipVersionInfo {
    uint8_t chipType;      // 0: 1 FPGA, 2 microcontroller, 3 main-board system
    uint8_t chipIdx;       // 1
    uint8_t upgradeState;  // 2: bit 0 check success, 1, 2 check done, 3 erase done
    uint8_t stateBit3;     // 3
    uint16_t version16;    // 4-5
    uint8_t version8;      // 6
    uint8_t versionB;      // 7
    uint8_t versionA;      // 8
    uint16_t word9;        // 9-10
    uint16_t word11;       // 11-12
    uint16_t versionC;     // 13-14
    uint8_t versionD;      // 15
    uint16_t word16;       // 16-17
    uint16_t versionE;     // 18-19
    uint16_t versionC6;    // 20-21: versionC shifted left by 6
    uint32_t versionAddress;  // 22-25: flash address of the chip's image (answer bytes 21-24)
    uint8_t reserved[6];   // 26-31
};
static_assert(sizeof(tagSChipVersionInfo) == 32);
#pragma pack(pop)

class CBaseBoard : public CAbstractSimulator {
public:
    CBaseBoard() = default;
    CBaseBoard(const CBaseBoard&) = delete;
    CBaseBoard& operator=(const CBaseBoard&) = delete;

    const char* getName() const override { return "BASE_BOARD_SIMULATOR"; }

    // Sets the slot (both copies and the FPGA slot), type, set and valid.
    void updateBoardInfo(uint16_t slot, uint8_t boardType, uint8_t boardSet, uint32_t valid);
    void initBoardInfo(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType, uint8_t fpgaIdx,
                       uint8_t boardSet, uint32_t valid, uint8_t embedded, uint16_t hostBoard);
    // A pull (valid 0) or a plug back (valid 1) of a board the chassis has:
    // its slots stay where power-on placed it, so frames address it as before.
    void setPlugged(uint8_t boardSet, uint32_t valid);
    void setDisabled(uint32_t disabled) { m_disabled = disabled; }

    uint16_t getSlot() const { return m_slot; }
    uint16_t getFpgaSlot() const { return m_fpgaSlot; }
    uint8_t getBoardType() const { return m_boardType; }
    uint8_t getFpgaIndex() const { return m_fpgaIdx; }
    uint8_t getBoardSet() const { return m_boardSet; }
    bool isValid() const { return m_valid != 0; }
    bool isDisabled() const { return m_disabled != 0; }
    // Valid and not disabled: the test of every "usable only" lookup.
    bool isUsable() const { return m_valid != 0 && m_disabled == 0; }
    uint8_t isEmbedded() const { return m_embedded; }
    uint16_t getHostBoard() const { return m_hostBoard; }

    // Stores a reading unless it has the same state and lies within 3.00
    // degrees of the stored one; 1 when stored.
    int updateSensorInfo(const tagSBoardSensorInfo& info);
    size_t getSensorCount() const { return m_sensors.size(); }
    std::optional<tagSBoardSensorInfo> getSensorInfo(size_t pos) const;

    // 1 when the record was added or changed.
    int updateChipVersion(const tagSChipVersionInfo& info);
    std::optional<tagSChipVersionInfo> findChipVersion(uint8_t chipType, uint8_t chipIdx) const;
    // Copies of the chip records, taken under the board mutex.
    std::vector<tagSChipVersionInfo> getChipVersionInfos() const;
    void clearChipUpgradeFlag(uint8_t chipType, uint8_t chipIdx);

protected:
    uint16_t m_slot = 0;
    uint16_t m_slotCopy = 0;
    uint16_t m_fpgaSlot = 0;
    uint8_t m_boardType = 0;
    uint8_t m_fpgaIdx = 0;
    uint8_t m_boardSet = 0;
    uint32_t m_valid = 0;
    uint32_t m_disabled = 0;
    uint8_t m_embedded = 0;
    uint16_t m_hostBoard = 0;
    std::vector<tagSBoardSensorInfo> m_sensors;
    mutable std::mutex m_chipMutex;
    std::vector<tagSChipVersionInfo> m_chips;
};
