#include "fpga/TestFrames.h"

std::vector<FrameWrapperPtr> setOGOutputBitWidth_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setTestMode_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setTestModeRgb_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setTrimming_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setCameraCorrect_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setAlpha_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setFreezeScreen_ex(const std::vector<COutputGroup*>&, uint8_t) { return {}; }

std::vector<FrameWrapperPtr> setVideoFreeze_ex(const std::vector<COutputGroup*>&) { return {}; }
