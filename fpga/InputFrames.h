#pragma once
// Input EDID, preview, subtitle, background canvas and fan frames.
//
// Not built yet: the builders give no frames and the senders send nothing,
// so SetParamToFpga already calls every one of them in its place.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

void setFanPwm();
// Slot 0xFFFF: every usable input board.
void setInputVideoEDID2Mcu(uint16_t slot, uint8_t boardType, uint8_t unused, uint8_t portIdx);
void setInputVideoEDID2Fpga(uint16_t slot, uint8_t boardType, uint8_t unused, uint8_t portIdx);
void sendPreviewInfo();
std::vector<FrameWrapperPtr> setBackground_ex(const std::vector<COutputGroup*>& groups);
std::vector<FrameWrapperPtr> setSubtitleParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update, uint8_t forceCurrent);
