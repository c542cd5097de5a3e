#pragma once
// Screen-control settings to the main board's FPGA: sender test mode and its
// colour (0x64, 0x62), output bit width (0x2C), trimming with its crosshair
// (0x61), camera correction (0x63), the transparency of the background, OSD
// and logo planes (0x85), and the freeze of screens and input videos (0x26).
// Every builder returns its wrappers and sends nothing. Any thread; each
// takes the model lock.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"
#include "platform/FpgaParamAddress.h"

class COutputGroup;

// One frame per entry; a null entry gives a frame without group built from
// an all-zero screen control.
std::vector<FrameWrapperPtr> setTestMode_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setTestModeRgb_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setOGOutputBitWidth_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setFreezeScreen_ex(const std::vector<COutputGroup*>& groups, uint8_t freeze);
// One frame per master group; the argument is not read.
std::vector<FrameWrapperPtr> setTrimming_ex(const std::vector<COutputGroup*>& unused);
std::vector<FrameWrapperPtr> setCameraCorrect_ex(const std::vector<COutputGroup*>& unused);
// Three frames per non-null group: background, OSD and logo plane.
std::vector<FrameWrapperPtr> setAlpha_ex(const std::vector<COutputGroup*>& groups);
// One frame per master group, usable input board and port with a video.
std::vector<FrameWrapperPtr> setVideoFreeze_ex(const std::vector<COutputGroup*>& unused);
// setVideoFreeze_ex's frames when an input whose freeze the freeze command
// sends (device/CDeviceSimulatorHelper.h) holds on the FPGA another freeze
// than its own: the command left it alone while no screen showed the input,
// and a screen shows it now. Otherwise none.
std::vector<FrameWrapperPtr> setVideoFreezeWhereStale_ex(const std::vector<COutputGroup*>& groups);

// The FPGA's freeze channel of an input port (254 for none).
inline uint8_t getFreezeVideoChannel(uint8_t boardType, uint16_t fpgaSlot, uint8_t portType, uint8_t portIdx) {
    return platform::inputFreezeChannel(boardType, fpgaSlot, portType, portIdx);
}
