/*
 * Pushes the EDID of input ports to the hardware over one of two lines, picked by EEdidLine. The
 * three public senders differ only in that line and in the debug label: sendInputEdids picks
 * boards and ports under the model lock, servesPort drops the ports the line does not reach, and
 * sendEdidFrame fills and sends one frame for each port left. FPGA sends pause with the lock
 * released, so board and port pointers must not be kept across a pause.
 */
#include "fpga/InputEdidFrames.h"

#include <vector>

#include "core/ModelLock.h"
#include "device/BoardTypes.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/ModelServices.h"
#include "fpga/BuildInputEdid.h"
#include "fpga/FpgaParamFrame.h"
#include "fpga/SetParamToFpga.h"

namespace {

constexpr uint8_t kInputEdid = 0x69;
constexpr size_t kEdidFramePayload = 280;
constexpr int32_t kControlToMcuVideo = 5;
constexpr int64_t kFpgaPauseMs = 5;

enum class EEdidLine { Mcu, Fpga };

// On a 0x18 board the FPGA port index decides, so its ports other than 2 and 3 get no frame on
// either line.
bool servesPort(EEdidLine line, uint8_t boardType, const CInputPortSimulator& port) {
    if (line == EEdidLine::Mcu)
        return boardType == 0x26 || (boardType == 0x18 && (port.getFpgaPortIdx() == 2 || port.getFpgaPortIdx() == 3));
    return boardType == 0x10 || boardType == 0x11;
}

void sendEdidFrame(EEdidLine line, const CInputBoardSimulator& board, const CInputPortSimulator& port,
                   const char* debug) {
    const bool mcu = line == EEdidLine::Mcu;
    SParamFrameTarget target;
    // The MCU is addressed by the board's own slot and type, the FPGA by the FPGA slot and index
    // the board reports.
    target.slot = mcu ? board.getSlot() : board.getFpgaSlot();
    target.boardType = mcu ? board.getBoardType() : board.getFpgaIndex();
    target.chipIdx = mcu ? 1 : 0;
    target.byte3 = mcu ? 10 : 12;
    tagSFrame frame;
    initParamFrame(frame, target, kInputEdid, kEdidFramePayload, 0);
    frame.interval = target.byte3;
    frame.controlType = mcu ? kControlToMcuVideo : FrameControlType_UNKNOWN;
    // Bytes 18 to 21 hold the port index, 22 and 23 the EDID size, and the EDID starts at 24,
    // which leaves 280 - 24 = 256 bytes for it.
    putPayloadU32(frame, 18, port.getFpgaPortIdx());
    putPayloadU16(frame, 22, kEdidSize);

    const tagSOGEDIDInfo record = port.getVideoSource()->getVideoEdid();
    const uint8_t customProductType =
        CDeviceSimulatorHelper::getInstance()->getDeviceSecurityInfo().getCustomProductType().enable;
    BuildInputEdid(port.getPortType(), port.getFpgaPortIdx(), portTypeToEdidType(port.getPortType()), &record,
                   frame.payload + 24, customProductType);
    sendSFrameWrapper(frame, debug);
}

void sendInputEdids(EEdidLine line, uint16_t slot, uint8_t boardType, uint8_t portIdx, const char* debug) {
    zelvo::ModelLock lock(zelvo::modelMutex());
    const bool all = slot == kAnySlot;
    // The type and port limits apply only to a single-port request; with kAnySlot both arguments
    // are ignored.
    if (!all && (boardType == 0 || portIdx >= CInputBoardSimulator::kMaxPorts)) return;
    CDeviceSimulator* device = CDeviceSimulator::getInstance();
    // The boards by slot and type: the pauses between FPGA frames let go of
    // the model lock, so each board and port is looked up again after one.
    std::vector<std::pair<uint16_t, uint8_t>> boards;
    if (all) {
        for (const CInputBoardSimulator* board : device->getInputBoardList(true))
            boards.emplace_back(board->getSlot(), board->getBoardType());
    } else if (const CInputBoardSimulator* board = device->getInputBoard(slot, boardType, true)) {
        boards.emplace_back(board->getSlot(), board->getBoardType());
    }
    for (const auto& [boardSlot, type] : boards) {
        // Port indexes need not be contiguous (a 0x18 board may hold only its
        // MCU ports 2 and 3): walk the indexes, not the port count.
        const int first = all ? 0 : portIdx;
        const int last = all ? CInputBoardSimulator::kMaxPorts - 1 : portIdx;
        for (int i = first; i <= last; ++i) {
            const CInputBoardSimulator* board = device->getInputBoard(boardSlot, type, true);
            // The board can vanish during a pause: its remaining ports are dropped and the next
            // board is tried.
            if (!board) break;
            const CInputPortSimulator* port = board->getInputPort(static_cast<uint8_t>(i));
            if (!port || !servesPort(line, board->getBoardType(), *port)) continue;
            sendEdidFrame(line, *board, *port, debug);
            // Skipped ports cost no pause. One FPGA port takes 5 ms here and 5 ms more after its
            // board.
            if (line == EEdidLine::Fpga) sleepWithoutModelLock(kFpgaPauseMs);
        }
        if (line == EEdidLine::Fpga) sleepWithoutModelLock(kFpgaPauseMs);
    }
}

}  // namespace

void setInputVideoEDID(uint16_t slot, uint8_t boardType, uint8_t, uint8_t portIdx) {
    sendInputEdids(EEdidLine::Mcu, slot, boardType, portIdx, "setInputVideoEDID");
}

void setInputVideoEDID2Mcu(uint16_t slot, uint8_t boardType, uint8_t, uint8_t portIdx) {
    sendInputEdids(EEdidLine::Mcu, slot, boardType, portIdx, "setInputVideoEDID2Mcu");
}

void setInputVideoEDID2Fpga(uint16_t slot, uint8_t boardType, uint8_t, uint8_t portIdx) {
    sendInputEdids(EEdidLine::Fpga, slot, boardType, portIdx, "setInputVideoEDID2Fpga");
}
