#pragma once
// The image-quality commands of an output group (codes 106700-106f22): HDR,
// output bit width, the image-quality modes, black level, the group's
// automatic brightness, colour switch, gamma, highlights and shadows. None
// answers the host. Rows of the table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> setOGHDRMode(SOutputGroupRequest& request);           // 106700
std::list<FrameWrapperPtr> setOGHDRDynamicCali(SOutputGroupRequest& request);    // 106800
std::list<FrameWrapperPtr> setOGBitWidth(SOutputGroupRequest& request);          // 106900
std::list<FrameWrapperPtr> setOGImageQualityMode(SOutputGroupRequest& request);  // 106a01
std::list<FrameWrapperPtr> resetOGImageQualityMode(SOutputGroupRequest& request);// 106a02
std::list<FrameWrapperPtr> setOGBlackLevel(SOutputGroupRequest& request);        // 106b00
std::list<FrameWrapperPtr> setOGAutoBrightCommand(SOutputGroupRequest& request); // 106d00
std::list<FrameWrapperPtr> enableOGColorSwitch(SOutputGroupRequest& request);    // 106f01
std::list<FrameWrapperPtr> setOGGamma(SOutputGroupRequest& request);             // 106f02
std::list<FrameWrapperPtr> getOGGamma(SOutputGroupRequest& request);             // 106f03
std::list<FrameWrapperPtr> setOGRedHighLight(SOutputGroupRequest& request);      // 106f10
std::list<FrameWrapperPtr> setOGGreenHighLight(SOutputGroupRequest& request);    // 106f11
std::list<FrameWrapperPtr> setOGBlueHighLight(SOutputGroupRequest& request);     // 106f12
std::list<FrameWrapperPtr> setOGRedShadow(SOutputGroupRequest& request);         // 106f20
std::list<FrameWrapperPtr> setOGGreenShadow(SOutputGroupRequest& request);       // 106f21
std::list<FrameWrapperPtr> setOGBlueShadow(SOutputGroupRequest& request);        // 106f22

}  // namespace group10
