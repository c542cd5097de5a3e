#pragma once
// Applies the board answers of a complete board and status report (0a) to the
// device model. Each part's main-board block (board type 0xF0) is cut into
// three board answers: the main board itself (slot 0xF0), its fiber output
// section (board type 0x9A, slot 24) and its video input section (board type
// 0x18, slot 16); each answer goes to CDeviceSimulator::updateSubBoardSimulator,
// which plugs, pulls or updates the board and notes plug changes in the board
// change record. The change bits of every board are collected over the report
// and turned into active uploads once the report is applied.
//
// Runs on the thread that parses FPGA frames, with the model lock held. The
// board change record and the change bits are process-wide and empty between
// reports.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/FrameWrapper.h"
#include "device/BoardAnswer.h"
#include "device/CDeviceSimulatorHelper.h"

class CFpgaBoardInfoProcessor {
public:
    // Frame layout of a 0a part.
    static constexpr size_t kBlocksOffset = 24;       // first board block
    static constexpr size_t kDataLengthOffset = 22;   // 16-bit data length D of the part
    static constexpr size_t kMainBlockMinLength = 1003;  // its sections end at block byte 1002
    static constexpr uint8_t kMainBoardType = 0xF0;

    // (slot, board type with 0 kept as 255) -> change bits 1 sensor, 2 chip
    // version, 4 board answer, 8 plugged or pulled.
    using ChangeBits = std::map<std::pair<uint16_t, uint8_t>, uint16_t>;

    // Result of walking the board blocks of a part.
    struct SBlockWalk {
        bool ok = true;
        size_t offset = 0;  // offset in the data of the block that broke the walk
        size_t length = 0;  // its length field
        std::vector<size_t> mainBlocks;  // frame offsets of the main-board blocks
    };
    // Walks the blocks of a part whose data length D lies within the frame.
    // A block of length 0, a block reaching past D, and a main-board block too
    // short for its sections break the walk.
    static SBlockWalk walkBoardBlocks(std::span<const uint8_t> frame);

    // Applies the answers of every part in order; when any board changed,
    // uploads the changes. Returns the board change record of the report and
    // empties the process-wide one.
    static tagSBoardChangeRecord process(const std::vector<FrameWrapperPtr>& parts);
    // Applies the three answers of one part; true when any board changed.
    static bool processPart(const _stFrameWrapper& part);
    // Fills the three answers (main board, fiber section, input section) from
    // the part's main-board block; all zero when the part has none. A second
    // main-board block in the part overwrites them.
    static void splitMainBoardBlock(const _stFrameWrapper& part, std::array<tagSBoardAnswer, 3>& answers);
    // ORs the low 8 bits of `bits` into the change bits of the board; true
    // when `bits` is not 0.
    static bool recordBoardChange(uint16_t slot, uint8_t boardType, uint16_t bits);
    // Queues the uploads of the collected change bits, writes what a start
    // writes for the preview (its board's frames and the preview output)
    // when inputs or the main board changed or were plugged or pulled, and
    // empties the bits.
    // Nothing happens while there is no active-upload thread.
    static void dealBoardInfoChange();

    // Tests.
    static ChangeBits changeBitsForTesting();
    static tagSBoardChangeRecord boardChangeRecordForTesting();
    static void resetForTesting();
};
