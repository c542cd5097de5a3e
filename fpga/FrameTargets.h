#pragma once
// Small helpers the frame builders share: the main-board target of a frame
// about an output group, the input boards a slot argument names, and the
// byte encodings of brightness and colour. Call with the model lock held.
#include <cstdint>
#include <vector>

#include "fpga/FpgaParamFrame.h"

class COutputGroup;
class CInputBoardSimulator;

// Slot argument that names every usable board.
inline constexpr uint16_t kAllBoardsSlot = 0xFFFF;

// The main board (slot 0x00F0, board type 0xF0, chip 0) with group flag 1 and
// the group's own index, or its FPGA index with `fpgaIndex`; a null group
// gives flag 0 and index 0.
SParamFrameTarget groupFrameTarget(const COutputGroup* group, bool fpgaIndex);

// What one frame per output group looks like.
struct SGroupFrameSpec {
    uint8_t command;
    size_t payloadLen;
    const char* debug;
    bool fpgaIndex = false;  // header byte 5: the group's FPGA index, else its own index
    bool skipNull = false;   // a null entry gives no frame, else a frame without group
};

// One frame per entry of `groups`: the main-board target, command and length,
// then `fill(frame, group)`, which may drop the frame by returning false.
template <typename Fill>
std::vector<FrameWrapperPtr> buildGroupFrames(const std::vector<COutputGroup*>& groups, const SGroupFrameSpec& spec,
                                              Fill fill) {
    std::vector<FrameWrapperPtr> frames;
    for (COutputGroup* group : groups) {
        if (!group && spec.skipNull) continue;
        tagSFrame frame;
        initParamFrame(frame, groupFrameTarget(group, spec.fpgaIndex), spec.command, spec.payloadLen);
        if (fill(frame, group)) frames.push_back(sendSFrameWrapper_ex(frame, spec.debug));
    }
    return frames;
}

// Every usable input board for kAllBoardsSlot, else the usable board at that
// slot and board type (none when it is missing).
std::vector<CInputBoardSimulator*> inputBoardsOf(uint16_t slot, uint8_t boardType);

// True when at least one output group has its sender test mode on.
bool isAnySenderTestModeOn();

// Gamma encoding of a value on the 0-10000 scale into a byte:
// 255 * (x / 10000)^0.4 + 0.5, kept within 0-255.
uint8_t encodeGammaByte(double x);
// A non-negative value kept within a byte (a setting above its scale must not
// wrap round to a dark value).
uint8_t clampToByte(double x);
