#pragma once
// The root of the in-memory model of the chassis: owns every board (front
// panel, main board, preview board, and the input and LED output boards that
// come and go with the FPGA's board reports) and answers every lookup of a
// board or port by slot, board type and port index. Its companion
// CDeviceSimulatorHelper holds the rest of the model.
// Only creation is locked here; every other use happens under the model mutex
// (core/ModelLock.h). Pointers handed out stay valid until a board of another
// type replaces the board at its slot.
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/BoardAnswer.h"
#include "device/CAbstractSimulator.h"

class CSubBoardSimulator;
class CFrontPanelSimulator;
class CMainBoardSimulator;
class CPreviewBoardSimulator;
class CInputBoardSimulator;
class CInputPortSimulator;
class COutputBoardSimulator;
class CFiberBoardSimulator;
class CNetportSimulator;
class CVideoOutputPortSimulator;
struct tagSBoardChangeRecord;

class CDeviceSimulator : public CAbstractSimulator {
public:
    // The one simulator, created (with its helper) on first use.
    static CDeviceSimulator* getInstance();
    // Tests only: drop the simulator and its helper; the next getInstance
    // builds a fresh chassis.
    static void resetInstanceForTesting();

    ~CDeviceSimulator() override;
    CDeviceSimulator(const CDeviceSimulator&) = delete;
    CDeviceSimulator& operator=(const CDeviceSimulator&) = delete;

    const char* getName() const override { return "DEVICE_SIMULATOR"; }
    nlohmann::json dumpToJson() const override;

    CMainBoardSimulator* getMainBoard(bool validOnly) const;
    CFrontPanelSimulator* getFrontPanel(bool validOnly) const;
    CPreviewBoardSimulator* getPreviewBoard(bool validOnly) const;

    // Board lookups: the first board in list order that matches. Slot 0xFFFF
    // is a wildcard only in getSubBoard; board type 0xFF matches any type.
    CSubBoardSimulator* getSubBoard(uint16_t slot, uint8_t boardType, bool validOnly) const;
    CInputBoardSimulator* getInputBoard(uint16_t slot, uint8_t boardType, bool validOnly) const;
    CInputBoardSimulator* getInputBoardByFpgaSlot(uint16_t fpgaSlot, uint8_t fpgaIdx, bool validOnly) const;
    COutputBoardSimulator* getOutputBoard(uint16_t slot, uint8_t boardType, bool validOnly) const;
    COutputBoardSimulator* getLedOutputBoard(uint16_t slot, uint8_t boardType, bool validOnly) const;
    CFiberBoardSimulator* getFiberBoard(uint16_t slot, uint8_t boardType, bool validOnly) const;
    CSubBoardSimulator* getVideoOutputBoard(uint16_t slot, uint8_t boardType, bool validOnly) const;

    // Port lookups.
    CInputPortSimulator* getInputPort(uint16_t slot, uint8_t boardType, uint8_t portIdx, bool validOnly) const;
    CInputPortSimulator* getInputPortByFpgaSlot(uint16_t fpgaSlot, uint8_t fpgaIdx, uint8_t portIdx,
                                                bool validOnly) const;
    CNetportSimulator* getNetport(uint16_t slot, uint8_t boardType, uint8_t videoIdx, bool validOnly) const;
    CVideoOutputPortSimulator* getVideoOutputPort(uint16_t slot, uint8_t boardType, uint8_t videoIdx,
                                                  bool validOnly) const;
    // Net port with that port index on a board of the active (or inactive)
    // LED output board kind of the basic parameters.
    CNetportSimulator* getActiveNetport(uint16_t portIdx, bool validOnly) const;
    COutputBoardSimulator* getActiveLedOutputBoard(uint16_t portIdx, bool validOnly) const;
    CNetportSimulator* getInactiveNetport(uint16_t portIdx, bool validOnly) const;
    CNetportSimulator* getFiberBoardNetport(uint16_t portIdx) const;

    // Lists, in list order.
    std::vector<CSubBoardSimulator*> getSubBoardList(bool validOnly) const;
    std::vector<CSubBoardSimulator*> getSubBoardListByType(uint8_t boardType, bool validOnly) const;
    std::vector<CInputBoardSimulator*> getInputBoardList(bool validOnly) const;
    std::vector<COutputBoardSimulator*> getOutputBoardList(bool validOnly) const;
    std::vector<COutputBoardSimulator*> getLedOutputBoardList(bool validOnly) const;
    std::vector<CFiberBoardSimulator*> getFiberBoardList(bool validOnly) const;
    std::vector<CSubBoardSimulator*> getVideoOutputBoardList(bool validOnly) const;

    // Hot plug.
    CSubBoardSimulator* createSubBoard(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType, uint8_t fpgaIdx,
                                       uint8_t boardSet, uint32_t valid, uint8_t embedded, uint16_t hostBoard);
    bool removeSubBoard(uint16_t slot, uint8_t boardType);
    // Applies one board answer; change bits 1 sensor, 2 chip version, 4 board,
    // 8 plugged or pulled.
    int updateSubBoardSimulator(const tagSBoardAnswer& answer, tagSBoardChangeRecord& record);

private:
    CDeviceSimulator();
    // Board type of the active (or inactive) LED output board kind; 0 for none.
    uint8_t ledBoardTypeOfKind(bool active) const;
    COutputBoardSimulator* findLedBoardWithPort(uint16_t portIdx, bool validOnly, uint8_t boardType,
                                                CNetportSimulator** port) const;

    CFrontPanelSimulator* m_frontPanel = nullptr;
    CMainBoardSimulator* m_mainBoard = nullptr;
    CPreviewBoardSimulator* m_previewBoard = nullptr;
    std::vector<std::unique_ptr<CSubBoardSimulator>> m_boards;  // owns every board
    std::vector<CSubBoardSimulator*> m_videoOutputBoards;       // never filled
    std::vector<COutputBoardSimulator*> m_ledOutputBoards;
};
