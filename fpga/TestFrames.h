#pragma once
// Output bit width, test pattern, trimming, camera correction, alpha and
// freeze frames.
//
// Not built yet: the builders give no frames and the senders send nothing,
// so SetParamToFpga already calls every one of them in its place.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

std::vector<FrameWrapperPtr> setOGOutputBitWidth_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setTestMode_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setTestModeRgb_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setTrimming_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setCameraCorrect_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setAlpha_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setFreezeScreen_ex(const std::vector<COutputGroup*>& groups, uint8_t freeze);
std::vector<FrameWrapperPtr> setVideoFreeze_ex(const std::vector<COutputGroup*>& groups);
