#include "fpga/PictureFrames.h"

void sendNetportBright() {}

void setGrayRangeExtend(uint16_t, uint8_t) {}

std::vector<FrameWrapperPtr> setPictureAdjust_ex(const std::vector<COutputGroup*>&) { return {}; }
