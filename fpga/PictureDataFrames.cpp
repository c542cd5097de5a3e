#include "fpga/PictureDataFrames.h"

void sendOsdLogo(const std::vector<COutputGroup*>&, uint8_t) {}

void sendBackgroundImage(const std::vector<COutputGroup*>&) {}

std::vector<FrameWrapperPtr> setShownOsdAndBackground_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> osdLogoParam_ex(const std::vector<COutputGroup*>&, uint8_t, uint8_t) { return {}; }

std::vector<FrameWrapperPtr> backgroundImageParam_ex(const std::vector<COutputGroup*>&, uint8_t, uint8_t) { return {}; }
