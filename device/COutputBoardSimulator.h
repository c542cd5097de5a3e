#pragma once
// The LED output boards: a net-port board carries net ports directly, a fiber
// board carries up to six fiber ports, each carrying net ports. The abstract
// base lets the model find and list net ports without knowing the board kind.
// Guarded by the model mutex; answers are applied on the main thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "device/COutputPortSimulator.h"
#include "device/CSubBoardSimulator.h"

class COutputGroup;

class COutputBoardSimulator : public CSubBoardSimulator {
public:
    COutputBoardSimulator(uint16_t slot, uint16_t fpgaSlot, uint8_t boardType, uint8_t fpgaIdx, uint8_t boardSet,
                          uint32_t valid, uint8_t embedded, uint16_t hostBoard);
    const char* getName() const override { return "OUTPUT_BOARD_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return dumpPorts("Output Boards"); }
    int parseBoardAnswer(const tagSBoardAnswer& answer) override = 0;

    virtual size_t getNetportCount() const = 0;
    virtual CNetportSimulator* getNetportByVideoIdx(uint8_t videoIdx) const = 0;
    virtual CNetportSimulator* getNetportByPortIdx(uint16_t portIdx) const = 0;
    // Every port that output groups use (for a fiber board: all net ports).
    virtual std::vector<COutputPortSimulator*> getOutputPorts() const = 0;
    // Net ports that carry a picture (for a fiber board: not behind backups).
    virtual std::vector<CNetportSimulator*> getNetports() const = 0;
    virtual size_t getFiberPortCount() const { return 0; }
    virtual size_t getNetportCountPerFiberPort() const { return 0; }
    virtual int reservedHook3() { return 0; }

    // The output group of the first port that belongs to one.
    COutputGroup* getOutputGroup() const;
    // The first port of the board's own port vector with that video index.
    virtual COutputPortSimulator* findPortByVideoIdx(uint8_t videoIdx) const = 0;

protected:
    nlohmann::json dumpPorts(const char* name) const;
};

class CNetportBoardSimulator : public COutputBoardSimulator {
public:
    using COutputBoardSimulator::COutputBoardSimulator;
    const char* getName() const override { return "NETPORT_BOARD_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return dumpPorts("Netport Boards"); }
    int parseBoardAnswer(const tagSBoardAnswer& answer) override;

    size_t getNetportCount() const override { return m_ports.size(); }
    CNetportSimulator* getNetportByVideoIdx(uint8_t videoIdx) const override;
    CNetportSimulator* getNetportByPortIdx(uint16_t portIdx) const override;
    std::vector<COutputPortSimulator*> getOutputPorts() const override;
    std::vector<CNetportSimulator*> getNetports() const override;
    COutputPortSimulator* findPortByVideoIdx(uint8_t videoIdx) const override {
        return getNetportByVideoIdx(videoIdx);
    }

    CNetportSimulator* addNetport(uint8_t videoType, uint8_t videoIdx, uint16_t fobIdx, uint16_t portIdx);

private:
    std::vector<std::unique_ptr<CNetportSimulator>> m_ports;
};

class CFiberBoardSimulator : public COutputBoardSimulator {
public:
    static constexpr uint8_t kMaxFiberPorts = 6;

    using COutputBoardSimulator::COutputBoardSimulator;
    const char* getName() const override { return "FIBER_BOARD_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return dumpPorts("Fiber Boards"); }
    bool isFiberBoard() const override { return true; }
    int parseBoardAnswer(const tagSBoardAnswer& answer) override;

    size_t getNetportCount() const override;
    CNetportSimulator* getNetportByVideoIdx(uint8_t videoIdx) const override;
    CNetportSimulator* getNetportByPortIdx(uint16_t portIdx) const override;
    std::vector<COutputPortSimulator*> getOutputPorts() const override;
    std::vector<CNetportSimulator*> getNetports() const override;
    size_t getFiberPortCount() const override { return m_ports.size(); }
    size_t getNetportCountPerFiberPort() const override;
    COutputPortSimulator* findPortByVideoIdx(uint8_t videoIdx) const override;

    CFiberPortSimulator* addFiberPort(uint8_t videoType, uint8_t videoIdx, uint16_t portIdx,
                                      uint8_t firstNetportVideoIdx, uint16_t firstNetportPortIdx,
                                      uint16_t firstNetportPortSeq, uint8_t netportCount);
    std::vector<CFiberPortSimulator*> getFiberPorts() const;

private:
    // Whether the ports held are those an answer of F fiber ports of N net
    // ports each at output position D makes.
    bool holdsLayout(uint8_t fibers, uint16_t position, uint8_t netports) const;

    std::vector<std::unique_ptr<CFiberPortSimulator>> m_ports;
};
