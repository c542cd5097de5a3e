#pragma once
// The physical outputs of the output boards and of the preview board: a net
// port drives a chain of LED receiving cards, a fiber port carries several net
// ports, a video output port feeds the preview. Boards create and own their
// ports; output groups point at the ports they use.
// Guarded by the model mutex. Every setter returns 1 when it stored a
// different value and 0 otherwise.
#include <cstdint>
#include <memory>
#include <vector>

#include "device/CAbstractSimulator.h"

class CSubBoardSimulator;
class COutputGroup;

#pragma pack(push, 1)
// Area of a port on its output group's canvas.
struct tagSNetportArea {
    uint32_t x, y, width, height;
    uint8_t extra;  // stored and compared with the area
};
static_assert(sizeof(tagSNetportArea) == 17);

// The byte-packed part of every port, from the video type on.
struct tagSOutputPortRecord {
    uint8_t videoType;  // 0x81 fiber port, 0x82 net port
    uint16_t portIdx;
    uint8_t videoIdx;
    uint16_t portSeq;
    uint16_t fobIdx;
    tagSNetportArea area;
    uint16_t bright;  // 0-10000
    uint8_t disabled;
};
static_assert(sizeof(tagSOutputPortRecord) == 28);

// Status of a net or fiber port as the FPGA reports it; byte 2 is the
// interface kind, byte 3 bit 0 the link state.
struct tagSPortStatus {
    uint8_t b[5];
};
static_assert(sizeof(tagSPortStatus) == 5);

struct tagSPreviewDisplayInfo {
    uint8_t displayMode;
    uint8_t displayType;
    uint16_t singleVideoSlot;
    uint8_t singleVideoBoardType;
    uint8_t singleVideoVideoType;
    uint8_t singleVideoVideoIdx;
};
static_assert(sizeof(tagSPreviewDisplayInfo) == 7);

struct tagSPreviewLoadPresetInfo {
    uint8_t isLoadPreset;
    uint8_t groupIdx;
    uint8_t presetId;
};
static_assert(sizeof(tagSPreviewLoadPresetInfo) == 3);

// Receiving-card layout of a net port: up to 60 cards, each x0, y0, x1, y1
// as big-endian 16-bit values and 2 further bytes.
struct tagSRcvCardLayout {
    uint16_t rcvCardCnt;
    uint8_t entries[600];
    uint8_t spare[2];
};
static_assert(sizeof(tagSRcvCardLayout) == 604);

// Parameters of a simple (grid) layout; x and y are carried but not used.
struct tagSSimpleLayoutParam {
    uint8_t connection;  // walking order 0-7
    uint16_t x, y;
    uint16_t cardWidth, cardHeight;
    uint16_t columns, rows;
};
static_assert(sizeof(tagSSimpleLayoutParam) == 13);
#pragma pack(pop)

class COutputPortSimulator : public CAbstractSimulator {
public:
    COutputPortSimulator(uint8_t videoType, uint8_t videoIdx, uint16_t portSeq, CSubBoardSimulator* board);
    const char* getName() const override { return "OUTPUT_PORT_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return {{"name", "output port"}}; }

    void setOutputGroup(COutputGroup* group) { m_outputGroup = group; }
    COutputGroup* getOutputGroup() const { return m_outputGroup; }
    CSubBoardSimulator* getBoard() const { return m_board; }
    uint8_t getVideoType() const { return m_rec.videoType; }
    uint16_t getPortIdx() const { return m_rec.portIdx; }
    uint8_t getVideoIdx() const { return m_rec.videoIdx; }
    uint16_t getPortSeq() const { return m_rec.portSeq; }
    uint16_t getFobIdx() const { return m_rec.fobIdx; }
    bool isVideoIdx(uint8_t videoIdx) const { return m_rec.videoIdx == videoIdx; }
    bool isPortIdx(uint16_t portIdx) const { return m_rec.portIdx == portIdx; }
    int setNetportArea(const tagSNetportArea& area);
    tagSNetportArea getNetportArea() const { return m_rec.area; }
    int setBright(uint16_t bright);
    uint16_t getBright() const { return m_rec.bright; }
    int setDisable(uint8_t disabled);
    uint8_t getDisable() const { return m_rec.disabled; }
    // bits 0-15 board slot, 16-23 board type, 32-39 video type, 40-47 video index
    uint64_t getPortLocation() const;

    // Brightness 10000, enabled; unless keepArea the area is cleared (fiber
    // ports keep theirs).
    void resetParam(bool keepArea);
    // Takes what the device set on `former` (area, brightness, switch, the
    // screen it is bound to), not its numbering: a board swapped for one of
    // another layout keeps them on the ports whose index it still has.
    void takeSettingsOf(const COutputPortSimulator& former);

protected:
    void clearAreaUnlessFiber();

    CSubBoardSimulator* m_board;
    COutputGroup* m_outputGroup = nullptr;
    tagSOutputPortRecord m_rec{};
};

class CVideoOutputPortSimulator : public COutputPortSimulator {
public:
    CVideoOutputPortSimulator(uint8_t videoType, uint8_t videoIdx, uint16_t portSeq, CSubBoardSimulator* board)
        : COutputPortSimulator(videoType, videoIdx, portSeq, board) {}
    const char* getName() const override { return "VIDEO_OUTPUT_PORT_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return {{"name", "video output port"}}; }

    int setConnectInfo(uint64_t word);
    uint64_t getConnectInfo() const { return m_connection; }
    int setPreviewDisplayInfo(const tagSPreviewDisplayInfo& info);
    // bits 0-7 mode, 8-15 type, 16-31 slot, 32-39 board type, 40-47 video
    // type, 48-55 video index
    uint64_t getPreviewDisplayInfo() const;
    tagSPreviewDisplayInfo getPreviewDisplayRecord() const { return m_display; }
    int setPreviewLoadPresetInfo(const tagSPreviewLoadPresetInfo& info);
    // bits 0-7 is-load-preset, 8-15 group index, 16-23 preset id
    uint32_t getPreviewLoadPresetInfo() const;

private:
    uint64_t m_connection = 0;
    tagSPreviewDisplayInfo m_display{};
    tagSPreviewLoadPresetInfo m_loadPreset{};
};

class CNetportSimulator : public COutputPortSimulator {
public:
    static constexpr uint16_t kMaxRcvCards = 60;

    CNetportSimulator(uint8_t videoType, uint8_t videoIdx, uint16_t portSeq, CSubBoardSimulator* board,
                      uint16_t fobIdx, uint16_t portIdx);
    const char* getName() const override { return "NETPORT_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return {{"name", "netport"}}; }

    int setNetportStatus(const tagSPortStatus& status);
    // The 5 status bytes in order from bit 0.
    uint64_t getNetportStatus() const;
    uint8_t getInterfaceKind() const { return m_status.b[2]; }
    int setBackup(uint8_t backup);
    bool isBackup() const { return m_backup & 1; }

    int setComplexLayout(uint16_t count, const uint8_t* data, uint16_t length);
    int setSimpleLayout(const tagSSimpleLayoutParam& param);
    static void calSimpleLayout(const tagSSimpleLayoutParam& param, tagSRcvCardLayout& block);
    const tagSRcvCardLayout& getComplexLayout() const { return m_layout; }
    // Sub-type byte: 1 makes a port of video type 130 an area port of kind 2.
    void setPortSubType(uint8_t subType) { m_subType = subType; }
    uint8_t getPortSubType() const { return m_subType; }

    // Unless keep, the layout and the area are cleared; backup off,
    // brightness 10000, enabled.
    void resetNetportParam(bool keep);
    // The port's settings and its backup, layout and sub-type; not its status,
    // which the board's answer gives.
    void takeSettingsOf(const CNetportSimulator& former);

private:
    tagSPortStatus m_status{};
    uint8_t m_backup = 0;
    tagSRcvCardLayout m_layout{};
    uint8_t m_subType = 0;
};

class CFiberPortSimulator : public COutputPortSimulator {
public:
    CFiberPortSimulator(uint8_t videoType, uint8_t videoIdx, uint16_t portSeq, CSubBoardSimulator* board,
                        uint16_t portIdx, uint8_t firstNetportVideoIdx, uint16_t firstNetportPortIdx,
                        uint16_t firstNetportPortSeq, uint8_t netportCount);
    const char* getName() const override { return "FIBER_PORT_SIMULATOR"; }
    nlohmann::json dumpToJson() const override { return {{"name", "fiber port"}}; }

    int setFiberStatus(const tagSPortStatus& status);
    uint64_t getFiberStatus() const;
    // Nothing sets a fiber port as backup.
    bool isBackup() const { return m_backup & 1; }
    CNetportSimulator* findNetportByVideoIdx(uint8_t videoIdx) const;
    CNetportSimulator* findNetportByPortIdx(uint16_t portIdx) const;
    std::vector<CNetportSimulator*> getNetports() const;
    size_t getNetportCount() const { return m_netports.size(); }

private:
    tagSPortStatus m_status{};
    uint8_t m_backup = 0;
    std::vector<std::unique_ptr<CNetportSimulator>> m_netports;
};
