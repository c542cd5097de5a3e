#pragma once
// Background picture and OSD logo frames.
//
// Not built yet: the builders give no frames and the senders send nothing,
// so SetParamToFpga already calls every one of them in its place.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

void sendOsdLogo(const std::vector<COutputGroup*>& groups, uint8_t withPicture);
void sendBackgroundImage(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setShownOsdAndBackground_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> osdLogoParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update, uint8_t forceCurrent);
std::vector<FrameWrapperPtr> backgroundImageParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update, uint8_t forceCurrent);
