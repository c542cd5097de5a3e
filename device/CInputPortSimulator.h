#pragma once
// One input port of an input board; owns the CVideoSource that holds the
// port's signal and picture settings. Guarded by the model mutex.
#include <cstdint>
#include <memory>

#include "device/CAbstractSimulator.h"
#include "device/CVideoSource.h"

class CInputBoardSimulator;

class CInputPortSimulator : public CAbstractSimulator {
public:
    CInputPortSimulator(uint8_t portType, uint8_t portIdx, uint8_t fpgaPortIdx, CInputBoardSimulator* board)
        : m_portIdx(portIdx), m_fpgaPortIdx(fpgaPortIdx), m_portType(portType),
          m_videoSource(std::make_unique<CVideoSource>(portType)), m_board(board) {}
    const char* getName() const override { return "INPUT_PORT_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return {{"name", "input port"}}; }

    CVideoSource* getVideoSource() const { return m_videoSource.get(); }
    CInputBoardSimulator* getInputBoard() const { return m_board; }
    uint8_t getPortType() const { return m_portType; }
    uint8_t getPortIdx() const { return m_portIdx; }
    uint8_t getFpgaPortIdx() const { return m_fpgaPortIdx; }

private:
    uint8_t m_portIdx;
    uint8_t m_fpgaPortIdx;
    uint8_t m_portType;
    std::unique_ptr<CVideoSource> m_videoSource;
    CInputBoardSimulator* m_board;
};
