#include "fpga/ModeFrames.h"

void sendGamutConversionCoefficient(const std::vector<COutputGroup*>&) {}

void setDeviceWorkingMode() {}

void setFiberWorkingMode() {}

std::vector<FrameWrapperPtr> sendDualDeviceBackupInfo_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setFreqMultArea_ex(const std::vector<COutputGroup*>&, uint8_t) { return {}; }

std::vector<FrameWrapperPtr> setFreqMultParam_ex(const std::vector<COutputGroup*>&) { return {}; }

std::vector<FrameWrapperPtr> setZeroOrLowDelay_ex(const std::vector<COutputGroup*>&) { return {}; }
