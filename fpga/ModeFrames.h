#pragma once
// Gamut, working-mode, dual-device backup, frequency-multiplication and
// low-delay frames.
//
// Not built yet: the builders give no frames and the senders send nothing,
// so SetParamToFpga already calls every one of them in its place.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

void sendGamutConversionCoefficient(const std::vector<COutputGroup*>& groups);
void setDeviceWorkingMode();
void setFiberWorkingMode();
std::vector<FrameWrapperPtr> sendDualDeviceBackupInfo_ex(const std::vector<COutputGroup*>& groups);
// `subFrame` 0-9, or 255 for all ten.
std::vector<FrameWrapperPtr> setFreqMultArea_ex(const std::vector<COutputGroup*>& groups, uint8_t subFrame);
std::vector<FrameWrapperPtr> setFreqMultParam_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setZeroOrLowDelay_ex(const std::vector<COutputGroup*>& groups);
