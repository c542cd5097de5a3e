/*
 * Builds parameter frames from the device model: one per output group with its canvas size, and
 * one with the slot and picture number for the preview output. Each is set up by initParamFrame
 * for its command and payload size, filled at fixed offsets and wrapped by sendSFrameWrapper_ex.
 * Only sendPreviewInfo passes its result on for sending.
 */
#include "fpga/CanvasPreviewFrames.h"

#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CInputBoardSimulator.h"
#include "device/COutputGroup.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "fpga/FpgaParamFrame.h"

namespace {

constexpr uint8_t kBackgroundCanvas = 0x15;
constexpr size_t kBackgroundCanvasPayload = 44;
constexpr uint8_t kPreviewOutput = 0x25;
constexpr size_t kPreviewOutputPayload = 43;
constexpr uint16_t kMainBoardSlot = 0x00F0;
// The value that names the main board's own picture rather than an input.
constexpr uint8_t kPreviewOwnPicture = 6;

}  // namespace

std::vector<FrameWrapperPtr> setBackground_ex(const std::vector<COutputGroup*>& groups) {
    std::vector<FrameWrapperPtr> frames;
    for (const COutputGroup* group : groups) {
        if (!group) continue;
        SParamFrameTarget target;
        target.groupFlag = 1;
        target.groupIdx = group->getGroupIdx();
        tagSFrame frame;
        initParamFrame(frame, target, kBackgroundCanvas, kBackgroundCanvasPayload, 0);
        const tagSOGCanvasInfo canvas = group->getCanvasInfo();
        // Both sizes are cut to 16 bits, so 65536 would go out as 0.
        putPayloadU16(frame, 24, static_cast<uint16_t>(canvas.width));
        putPayloadU16(frame, 26, static_cast<uint16_t>(canvas.height));
        frames.push_back(sendSFrameWrapper_ex(frame, "setBackground_ex"));
    }
    return frames;
}

std::vector<FrameWrapperPtr> setPreviewInfo_ex() {
    CDeviceSimulator* device = CDeviceSimulator::getInstance();
    const CPreviewBoardSimulator* preview = device->getPreviewBoard(true);
    const CVideoOutputPortSimulator* port = preview ? preview->getOutputPort(0) : nullptr;
    const std::vector<COutputGroup*> groups = CDeviceSimulatorHelper::getInstance()->getOutputGroups();
    // The first group alone decides the double-canvas question below, so a null first entry ends
    // the build even if others follow.
    if (!port || groups.empty() || !groups.front()) return {};

    // These defaults stay in force with an active double canvas, with display mode 0 and when no
    // matching input board is found.
    uint16_t slot = kMainBoardSlot;
    uint8_t value = kPreviewOwnPicture;
    const tagSOGDoubleCanvasInfo doubleCanvas = groups.front()->getDoubleCanvasInfo();
    if (!(doubleCanvas.valid && doubleCanvas.canvasMode != 0)) {
        // One 64-bit value packs the selection: 0x0002000100030001 unpacks to mode 1, input slot
        // 3, board type 1 and video 2.
        const uint64_t display = port->getPreviewDisplayInfo();
        const uint8_t mode = static_cast<uint8_t>(display);
        const uint16_t inputSlot = static_cast<uint16_t>(display >> 16);
        const uint8_t boardType = static_cast<uint8_t>(display >> 32);
        const uint8_t videoIdx = static_cast<uint8_t>(display >> 48);
        const CInputBoardSimulator* board = device->getInputBoard(inputSlot, boardType, true);
        if (mode != 0 && board) {
            slot = board->getFpgaSlot();
            // Only main-board inputs are special: video 4 yields no frame at all and video 5 is
            // sent as 6. On other slots the index goes out unchanged.
            if (slot == kMainBoardSlot && videoIdx == 4) return {};
            value = (slot == kMainBoardSlot && videoIdx == 5) ? kPreviewOwnPicture : videoIdx;
        }
    }
    tagSFrame frame;
    initParamFrame(frame, SParamFrameTarget{}, kPreviewOutput, kPreviewOutputPayload, 0);
    putPayloadU16(frame, 22, slot);
    putPayloadU8(frame, 27, value);
    return {sendSFrameWrapper_ex(frame, "setPreviewInfo_ex")};
}

void sendPreviewInfo() { sendFrameList(setPreviewInfo_ex()); }
