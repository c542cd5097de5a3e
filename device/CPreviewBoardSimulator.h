#pragma once
// The preview board (slot 0xC0): its video output ports, the echo and web
// play switches, and what the preview-board frames carry: where each input is
// shown on the preview canvas and the source information of every input.
// Layouts and source lists are computed on demand. Guarded by the model mutex.
#include <cstdint>
#include <memory>
#include <vector>

#include "device/COutputPortSimulator.h"
#include "device/CSubBoardSimulator.h"

#pragma pack(push, 1)
// Where one input is shown on the preview canvas.
struct tagSPreviewLayoutEntry {
    uint16_t slot;
    uint8_t boardType;
    uint8_t zero3;
    uint8_t videoType;
    uint8_t videoIdx;
    uint8_t hasSignal;
    uint8_t position;
    uint16_t x, y, width, height;
    uint8_t zero16[3];
};
static_assert(sizeof(tagSPreviewLayoutEntry) == 19);

// Source information of one input port for the preview board.
struct tagSPreviewSourceEntry {
    uint16_t slot;
    uint8_t boardType;
    uint8_t zero3;
    uint8_t portType;
    uint8_t portIdx;
    uint8_t zero6[2];
    uint16_t kind;    // 9 PGM/PVW, 7 other inputs
    uint16_t width;
    uint16_t height;
    uint16_t rate;    // 1/100 Hz
    uint8_t format;
    uint8_t zero17[3];
    uint8_t stateFlag;
    uint8_t zero21;
    uint32_t outputGroups;  // bit g: output group g shows this input
    uint8_t zero26[4];
    uint8_t vsyncSource;
    uint16_t vsyncSlot;
    uint8_t vsyncBoardType;
    uint8_t zero34;
    uint8_t vsyncVideoType;
    uint8_t vsyncVideoIdx;
    uint8_t zero37[3];
};
static_assert(sizeof(tagSPreviewSourceEntry) == 40);
#pragma pack(pop)

class CInputPortSimulator;

class CPreviewBoardSimulator : public CSubBoardSimulator {
public:
    CPreviewBoardSimulator(uint16_t slot, uint8_t boardType, uint8_t boardSet, uint32_t valid);
    const char* getName() const override { return "PREVIEW_OUT_BOARD_SIMULATOR"; }
    // 1 when the connection word of port 0 changed.
    virtual int updateVideoInfo();

    CVideoOutputPortSimulator* addVideoOutputPort(uint8_t videoType, uint8_t videoIdx);
    CVideoOutputPortSimulator* getOutputPort(uint8_t videoIdx) const;
    std::vector<COutputPortSimulator*> getOutputPorts() const;
    std::vector<CVideoOutputPortSimulator*> getVideoOutputPorts() const;
    size_t getVideoOutputPortCount() const { return m_ports.size(); }

    int setEchoEnable(uint8_t v);
    int setWebPlayEnable(uint8_t v);
    uint8_t getEchoEnable() const { return m_echoEnable; }
    uint8_t getWebPlayEnable() const { return m_webPlayEnable; }
    int resetPreviewPortParam();

    // The origin layout when `origin` is set, else the internal-source layout.
    std::vector<tagSPreviewLayoutEntry> calPreviewLayout(bool origin) const;
    std::vector<tagSPreviewLayoutEntry> calPreviewOriginLayout() const;
    std::vector<tagSPreviewLayoutEntry> calPreviewInternalSourceLayout() const;
    std::vector<tagSPreviewSourceEntry> getPreviewSourceInfo() const { return calPreviewSourceInfo(); }
    std::vector<tagSPreviewSourceEntry> calPreviewSourceInfo() const;

private:
    std::vector<CInputPortSimulator*> collectShownPorts() const;

    uint8_t m_echoEnable = 0;
    uint8_t m_webPlayEnable = 0;
    std::vector<std::unique_ptr<CVideoOutputPortSimulator>> m_ports;
};
