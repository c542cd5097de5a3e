#pragma once
// The main board (slot 0xF0): its answer carries the chassis summary (input
// and output board counts and slot ranges), the vsync of the device and of
// output group 0, low-delay state, the active LED output board kind, the FPGA
// layer records and an auto-brightness value. It also reads the temperature
// of the system-on-chip. Guarded by the model mutex.
#include <cstdint>

#include "device/CSubBoardSimulator.h"

#pragma pack(push, 1)
struct tagSBoardSlotInfo {
    uint16_t inputBoardCntFpga;
    uint16_t outputBoardCntFpga;
    uint16_t inputBoardSlotStartFpga;
    uint16_t inputBoardSlotEndFpga;
    uint16_t outputBoardSlotStartFpga;
    uint16_t outputBoardSlotEndFpga;
};
static_assert(sizeof(tagSBoardSlotInfo) == 12);
#pragma pack(pop)

// The system-on-chip temperature in 1/100 degree (0 when it cannot be read).
int16_t getRkChipTemperature();

class CMainBoardSimulator : public CSubBoardSimulator {
public:
    static constexpr const char* kThermalFile = "/sys/devices/virtual/thermal/thermal_zone0/temp";

    CMainBoardSimulator(uint16_t slot, uint8_t boardType, uint8_t boardSet);
    const char* getName() const override { return "MAIN_BOARD_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return {{"name", "main board"}}; }
    int parseBoardAnswer(const tagSBoardAnswer& answer) override;

    tagSBoardSlotInfo getBoardSlotInfo() const { return m_slotInfo; }
    uint16_t getAutoBrightValue() const { return m_autoBright; }
    uint8_t getReportedCount() const { return m_reportedCount; }
    uint8_t getReportedState() const { return m_stateFlag; }
    // (8-bit << 16) | 16-bit
    uint32_t getReportedPair() const { return uint32_t(m_pairByte) << 16 | m_pairWord; }
    // Refreshes the system-on-chip temperature, then the sensor at `pos`.
    std::optional<tagSBoardSensorInfo> getRefreshedSensorInfo(size_t pos);

private:
    void refreshChipTemperature();

    uint8_t m_reportedCount = 6;
    uint8_t m_stateFlag = 1;
    uint16_t m_autoBright = 0;
    tagSBoardSlotInfo m_slotInfo{};
    uint16_t m_pairWord = 6;
    uint8_t m_pairByte = 1;
};

class CFrontPanelSimulator : public CSubBoardSimulator {
public:
    CFrontPanelSimulator(uint16_t slot, uint8_t boardType, uint8_t boardSet, uint32_t valid);
    const char* getName() const override { return "FRONT_PANEL_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return {{"name", "FrontPanel"}}; }
};
