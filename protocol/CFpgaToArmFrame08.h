#pragma once
// Sub-frames of an IP input board (frame type 0x08), sent in parts. Parts are
// kept per sub-frame type and board (slot, board type) until the sub-frame of
// that key is complete; sub-frame 0x20 then updates the board's decoded input
// ports (created when missing): their signal, signal state and HDR/colour
// block, and the changes are uploaded. Other sub-frame types are collected and
// discarded.
//
// Part layout: 1-2 slot, 6 board type, 7 chip index, 14-15 total length N
// (byte N-1 is the 8-bit sum of bytes 0 to N-2), 17 and 24 select the index
// test, 22-23 transfer length, 32-33 part count, 34-35 part index, 36
// sub-frame type, 40-41 payload length. Sub-frame 0x20: 44-45 slot and 50
// board type of the input board, 74 port count, port entries of 96 bytes at
// 467 and 563.
//
// Main loop thread only, model lock held (as every FPGA report).
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/CFpgaToArmBaseFrame.h"

class CFpgaToArmFrame08 : public CFpgaToArmBaseFrame {
public:
    static constexpr uint8_t kSubFrameIpPorts = 0x20;
    static constexpr size_t kPortEntryOffsets[2] = {467, 563};
    static constexpr size_t kPortEntrySize = 96;
    static constexpr uint8_t kMaxPorts = 6;
    // All keys together hold at most this many parts: parts from ever new
    // slots and types that never complete are dropped, all at once.
    static constexpr size_t kMaxHeldParts = 255;

    using BoardKey = std::pair<uint16_t, uint8_t>;  // slot, board type

    explicit CFpgaToArmFrame08(std::string className) : CFpgaToArmBaseFrame(std::move(className)) {}

    // Files the part under its key when it passes checkPart.
    void setData(FrameWrapperPtr frame) override;
    // True when the sub-frame of the key of the last accepted part is complete.
    bool check() override;
    // Applies sub-frame 0x20, then drops the parts of the key.
    std::list<FrameWrapperPtr> process() override;

    bool checkPart(const _stFrameWrapper& part) const;
    void processSubFrame20();

    // Parts held under (sub-frame type, board key).
    size_t heldParts(uint8_t subFrameType, BoardKey board) const;
    // Parts held under every key.
    size_t heldParts() const { return m_heldParts; }

private:
    std::vector<FrameWrapperPtr>* currentParts();
    void dropCurrentKey();

    std::map<uint8_t, std::map<BoardKey, std::vector<FrameWrapperPtr>>> m_parts;
    uint8_t m_currentSubFrameType = 0;
    BoardKey m_currentBoard{0, 0};
    size_t m_heldParts = 0;
};
