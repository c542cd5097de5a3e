#include "fpga/InputFrames.h"

void setFanPwm() {}

void setInputVideoEDID2Mcu(uint16_t, uint8_t, uint8_t, uint8_t) {}

void setInputVideoEDID2Fpga(uint16_t, uint8_t, uint8_t, uint8_t) {}

void sendPreviewInfo() {}

std::vector<FrameWrapperPtr> setBackground_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setSubtitleParam_ex(const std::vector<COutputGroup*>&, uint8_t, uint8_t) { return {}; }
