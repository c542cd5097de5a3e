/*
 * Builds the FPGA-carried frames for flash operations and low-level chip upgrades and hands each
 * one straight to the frame dispatcher. Both entry points first resolve the board under the model
 * lock, copying its FPGA addressing into a local target. They then fill a cleared frame record at
 * fixed byte offsets with the lock released. The caller learns whether a frame was handed over,
 * not whether the chip carried it out.
 */
#include "fpga/FlashFrames.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "core/LogRateLimit.h"
#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CSubBoardSimulator.h"
#include "fpga/FpgaParamFrame.h"

namespace {

constexpr uint8_t kFlashOperation = 0x9E;
constexpr uint8_t kLowUpgrade = 0x06;
// Data starts right behind the fixed fields; 60 + 3396 (kFlashDataMax) = 3456 fills the largest
// payload exactly, so neither number can grow alone.
constexpr size_t kFlashHeader = 60;
constexpr uint8_t kSubErase = 50;
constexpr uint8_t kSubWrite = 134;
constexpr uint8_t kSubCheck = 135;
constexpr size_t kPageSize = 256;
constexpr uint8_t kChipCodes[8] = {0, 0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x09};

// Turns a chip kind into its wire code by position, so kind 5 gives 0x06; kinds from 8 up are
// outside the table and give 0.
uint8_t chipCodeOf(uint8_t chipKind) { return chipKind < sizeof kChipCodes ? kChipCodes[chipKind] : 0; }

// The FPGA chip index of a chip on the board; 0 (logged) when it has none.
uint8_t FindChipIdxToFpga(const CSubBoardSimulator* board, uint8_t chipType, uint8_t chipNumber) {
    // A null board is allowed and falls through to the warning and index 0, which a step addressed
    // to slot 0xFFFF can rely on.
    if (board) {
        // On these input boards chip type 2 is looked up under index 0, whatever chip number the
        // caller passed.
        const bool mcuOnInput = chipType == 2 && isInputBoardType20To22(board->getBoardType());
        for (const tagSChipListEntry& e : board->getChipList()) {
            if (e.chipType != chipType) continue;
            if (e.chipIdx == (mcuOnInput ? 0 : chipNumber)) return e.addrIdx;
        }
    }
    ZELVO_LOG_LIMITED(spdlog::level::warn, "FindChipIdxToFpga fail\r\n");
    return 0;
}

}  // namespace

bool A2FOpFlashAllSpeed(uint16_t slot, uint8_t boardType, uint8_t chipKind, uint32_t operation, uint32_t second,
                        uint32_t third, uint32_t fourth, uint16_t length, const uint8_t* data) {
    if (length > kFlashDataMax || (length && !data)) return false;
    SParamFrameTarget target;
    target.slot = slot;
    target.boardType = boardType;
    // For 0xFFFF no lookup is made and the value stays in the target as it is. Otherwise the lock
    // covers just the lookup and the copy of the FPGA slot, because the board pointer must not be
    // used after it is released.
    if (slot != 0xFFFF) {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const CSubBoardSimulator* board = CDeviceSimulator::getInstance()->getSubBoard(slot, boardType, true);
        if (!board) {
            ZELVO_LOG_LIMITED(spdlog::level::warn, "can't find SubBoard:slot {} type {}", slot, boardType);
            return false;
        }
        target.slot = board->getFpgaSlot();
    }
    tagSFrame frame;
    initParamFrame(frame, target, kFlashOperation, kFlashHeader + length);
    // The record addresses no board: the payload header carries the target.
    frame.slot = 0;
    frame.boardType = 0;
    putPayloadU8(frame, 17, chipCodeOf(chipKind));
    // The frame has one byte for the operation, so higher bits are dropped: 0x134 goes out as
    // 0x34.
    putPayloadU8(frame, 18, static_cast<uint8_t>(operation));
    putPayloadU32(frame, 22, second);
    putPayloadU32(frame, 30, third);
    putPayloadU32(frame, 38, fourth);
    putPayloadU16(frame, 58, length);
    if (length) putPayloadBytes(frame, kFlashHeader, data, length);
    sendSFrameWrapper(frame, "A2FOpFlashAllSpeed");
    return true;
}

bool sLowUpgrade(uint16_t slot, uint8_t boardType, uint8_t chipType, uint8_t chipNumber, uint8_t subCommand,
                 uint32_t first, uint32_t second, const uint8_t* data, size_t dataLen, int interval) {
    SParamFrameTarget target;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        const CSubBoardSimulator* board = CDeviceSimulator::getInstance()->getSubBoard(slot, boardType, true);
        uint8_t fpgaIdx = boardType;
        uint16_t fpgaSlot = 0xFFFF;
        // Without a board, the step goes on if the slot is 0xFFFF: the board type then serves as
        // the FPGA index and the chip lookup yields 0.
        if (board) {
            fpgaIdx = board->getFpgaIndex();
            fpgaSlot = board->getFpgaSlot();
        } else if (slot != 0xFFFF) {
            ZELVO_LOG_LIMITED(spdlog::level::warn, "{}: No board found, slot={}, boardType={}", "sLowUpgrade", slot,
                              boardType);
            return false;
        }
        uint8_t chip = FindChipIdxToFpga(board, chipType, chipNumber);
        target.slot = slot == 0xFFFF ? 0xFFFF : fpgaSlot;
        // The second chip of this board answers at the next FPGA slot.
        if (slot != 0xFFFF && boardType == Board_RJ45x20Netport && chip == 1) {
            // With FPGA slot 7 and chip 1 the frame goes to slot 8, chip 0.
            target.slot = static_cast<uint16_t>(fpgaSlot + 1);
            chip = 0;
        }
        target.chipIdx = chip;
        // The header carries the FPGA index in place of the board type, except for the main board
        // or when that index is 0.
        target.boardType = (fpgaIdx != 0 && boardType != Board_Main) ? fpgaIdx : boardType;
    }

    // 22 bytes cover header, command, sub-command at 17 and first value at 18-21. Erase ends after
    // its value at 31-34 (35), a page adds 256 (278), and check adds a value and four data bytes
    // (30).
    size_t payloadLen = 22;
    if (subCommand == kSubErase) payloadLen = 35;
    if (subCommand == kSubWrite) payloadLen = 22 + kPageSize;
    if (subCommand == kSubCheck) payloadLen = 30;
    tagSFrame frame;
    initParamFrame(frame, target, kLowUpgrade, payloadLen);
    frame.interval = interval;
    putPayloadU8(frame, 17, subCommand);
    putPayloadU32(frame, 18, first);
    // A null pointer counts as an empty buffer whatever dataLen says, so the copies below cannot
    // read from it.
    const size_t available = data ? dataLen : 0;
    if (subCommand == kSubErase) {
        putPayloadU32(frame, 31, second);
    } else if (subCommand == kSubWrite) {
        if (available < kPageSize)
            spdlog::warn("{}: page of {} bytes, the rest is sent as 0", "sLowUpgrade", available);
        if (available) putPayloadBytes(frame, 22, data, std::min(available, kPageSize));
    } else if (subCommand == kSubCheck) {
        putPayloadU32(frame, 22, second);
        // At most four bytes fit at 26-29; missing ones stay 0 from the cleared record.
        if (available) putPayloadBytes(frame, 26, data, std::min<size_t>(available, 4));
    }
    sendSFrameWrapper(frame, "sLowUpgrade");
    return true;
}
