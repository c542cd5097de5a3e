#pragma once
// Picture, colour and brightness frames: input balance, grey range, picture
// adjustment and the brightness of inputs, output boards and net ports.
//
// Not built yet: the builders give no frames and the senders send nothing,
// so SetParamToFpga already calls every one of them in its place.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

void sendNetportBright();
// Slot 0xFFFF: every usable input board.
void setGrayRangeExtend(uint16_t slot, uint8_t boardType);
std::vector<FrameWrapperPtr> setPictureAdjust_ex(const std::vector<COutputGroup*>& groups);
