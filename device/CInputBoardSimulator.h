#pragma once
// A video input board in a slot of the chassis; owns its input ports (at most
// six from answers, indexes 0-5) and turns the FPGA's board answers into port
// signal information. An IP input board (type 0x24) also keeps its net-port
// decode method and its IP-camera joint configurations.
// Guarded by the model mutex; answers are applied on the main thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "device/CInputPortSimulator.h"
#include "device/CIpcListData.h"
#include "device/CSubBoardSimulator.h"

class CInputBoardSimulator : public CSubBoardSimulator {
public:
    static constexpr uint8_t kMaxPorts = 6;

    CInputBoardSimulator(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType, uint8_t fpgaIdx, uint8_t boardSet,
                         uint32_t valid, uint8_t embedded, uint16_t hostBoard);
    const char* getName() const override { return "INPUT_BOARD_SIMULATOR"; }
    nlohmann::json dumpToJson() const override;
    int parseBoardAnswer(const tagSBoardAnswer& answer) override;

    CInputPortSimulator* addInputPort(uint8_t portType, uint8_t portIdx, uint8_t fpgaPortIdx);
    CInputPortSimulator* getInputPort(uint8_t portIdx) const;
    std::vector<CInputPortSimulator*> getInputPorts() const;
    // Slot (or FPGA slot) minus the low byte of the usable main board's first
    // input slot; 0 without a usable main board.
    uint8_t getBoardIdx() const;
    uint8_t getFpgaBoardIdx() const;

    int setNetPortDecodeMethod(uint8_t method);
    uint8_t getNetPortDecodeMethod() const { return m_netPortDecodeMethod; }
    void resetIpcJointParam();
    CIpcJointListData& getIpcJointListData() { return m_ipcJoint; }
    const CIpcJointListData& getIpcJointListData() const { return m_ipcJoint; }

    // Reported state blocks that nothing in the service changes.
    const uint8_t* getHdcpRecord() const { return m_hdcpRecord; }
    const uint8_t* getIpNetworkRecord() const { return m_ipNetworkRecord; }
    uint8_t getIpStatus() const { return m_ipStatus; }

    // Colour-space code of an input from the FPGA's indication.
    static uint8_t getColorSpaceCode(uint8_t indication, uint8_t portType, uint8_t selector);

    // Frame rate in 1/100 Hz from a 125 MHz frame period count (0 for 0).
    static float frameRateFromPeriod(uint32_t period);

private:
    // The port the answer names: the one held at that index when it is of
    // that type; else one of that index and type the board had before the
    // answer (its settings and signal kept), else a new one.
    CInputPortSimulator* findOrCreatePort(uint8_t portType, uint8_t portIdx);
    // For the plug answer of a board that names all its ports: the ports held
    // are set aside, those it names taken back as it names them; those no
    // answer carries come back after them.
    void setPortsAside();
    int parseHdmi4Answer(const tagSBoardAnswer& a, bool& signalChanged);
    int parseMixVideoAnswer(const tagSBoardAnswer& a, bool& signalChanged);
    int parseDpAnswer(const tagSBoardAnswer& a, bool& signalChanged);

    std::vector<std::unique_ptr<CInputPortSimulator>> m_ports;
    // While a plug answer is applied: the ports it may name, and the others.
    std::vector<std::unique_ptr<CInputPortSimulator>> m_portsAside;
    std::vector<std::unique_ptr<CInputPortSimulator>> m_portsUncarried;
    uint8_t m_hdcpRecord[10] = {};
    uint8_t m_ipNetworkRecord[36] = {};
    uint8_t m_ipStatus = 0;
    uint8_t m_netPortDecodeMethod = 0;
    CIpcJointListData m_ipcJoint;
};
