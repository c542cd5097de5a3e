#pragma once
// The colour commands of an output group (codes 105000-106400): brightness,
// colour temperature and gains, picture adjustments, better gray and precise
// colour management. One shape: log, set, and on a change the double-canvas
// partner first, then the group: push, save, report block 61 or 62. None
// answers the host. Rows of the table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> setOGBright(SOutputGroupRequest& request);                       // 105000
std::list<FrameWrapperPtr> enableOGColorTemperature(SOutputGroupRequest& request);          // 105100
std::list<FrameWrapperPtr> setOGColorTemperature(SOutputGroupRequest& request);             // 105200
std::list<FrameWrapperPtr> setOGR(SOutputGroupRequest& request);                            // 105300
std::list<FrameWrapperPtr> setOGG(SOutputGroupRequest& request);                            // 105400
std::list<FrameWrapperPtr> setOGB(SOutputGroupRequest& request);                            // 105500
std::list<FrameWrapperPtr> setOGHue(SOutputGroupRequest& request);                          // 105600
std::list<FrameWrapperPtr> setOGSaturation(SOutputGroupRequest& request);                   // 105700
std::list<FrameWrapperPtr> setOGBrightCompensation(SOutputGroupRequest& request);           // 105800
std::list<FrameWrapperPtr> setOGContrast(SOutputGroupRequest& request);                     // 105900
std::list<FrameWrapperPtr> setOGBetterGray(SOutputGroupRequest& request);                   // 105a00
std::list<FrameWrapperPtr> enableOGPreciseColorManagement(SOutputGroupRequest& request);    // 105b00
std::list<FrameWrapperPtr> setOGOutputColorSpace(SOutputGroupRequest& request);             // 105c00
std::list<FrameWrapperPtr> setOGCustomOutputColorSpace(SOutputGroupRequest& request);       // 105d00
std::list<FrameWrapperPtr> setOGBeforeCaliScreenLxyMode(SOutputGroupRequest& request);      // 105e00
std::list<FrameWrapperPtr> setOGBeforeCaliScreenCustomLxy(SOutputGroupRequest& request);    // 105f00
std::list<FrameWrapperPtr> setOGAfterCaliScreenLxyMode(SOutputGroupRequest& request);       // 106000
std::list<FrameWrapperPtr> setOGAfterCaliScreenColorSpace(SOutputGroupRequest& request);    // 106100
std::list<FrameWrapperPtr> setOGAfterCaliScreenColorSpaceBright(SOutputGroupRequest& request);  // 106200
std::list<FrameWrapperPtr> setOGAfterCaliScreenCustomLxy(SOutputGroupRequest& request);     // 106400

}  // namespace group10
