#pragma once
// Small screen-wide and device-wide settings to the main board's FPGA: the
// gamut conversion matrix of a screen (0x5C), the device and fiber working
// modes (0x55, 0x56), automatic brightness of a screen and of the device
// (0x58), the input-signal backup way (0x43), frequency multiplication and its
// port areas (0x35, 0x37) and low delay (0x40). Builders ending in _ex return
// wrappers; the others send at once. Any thread; each takes the model lock.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

// Also stores each group's matrix in the group (the colour-temperature gains
// read it back).
std::vector<FrameWrapperPtr> setGamutConversionCoefficient_ex(const std::vector<COutputGroup*>& groups);
void sendGamutConversionCoefficient(const std::vector<COutputGroup*>& groups);

void setDeviceWorkingMode();
void setFiberWorkingMode();
void setOGAutoBright(const std::vector<COutputGroup*>& groups);
void setAutoBright();

std::vector<FrameWrapperPtr> sendDualDeviceBackupInfo_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setFreqMultParam_ex(const std::vector<COutputGroup*>& groups);
// Sub-frame 0-9, or 255 for all ten; any other index builds nothing more.
std::vector<FrameWrapperPtr> setFreqMultArea_ex(const std::vector<COutputGroup*>& groups, uint8_t subFrame);
std::vector<FrameWrapperPtr> setZeroOrLowDelay_ex(const std::vector<COutputGroup*>& groups);
