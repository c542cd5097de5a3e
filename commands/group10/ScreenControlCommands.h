#pragma once
// The screen control commands of an output group (codes 101000-101900):
// screen enable with its black fade time, freeze, sender test mode and its
// colour, trimming and its crosshair, camera correction, the parameter batch
// and the canvas lock. None answers the host. Rows of the table in
// OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> enableScreen(SOutputGroupRequest& request);          // 101000
std::list<FrameWrapperPtr> freezeScreen(SOutputGroupRequest& request);          // 101100
std::list<FrameWrapperPtr> setSenderTestMode(SOutputGroupRequest& request);     // 101200
std::list<FrameWrapperPtr> setTestModeRGB(SOutputGroupRequest& request);        // 101300
std::list<FrameWrapperPtr> enableTrimming(SOutputGroupRequest& request);        // 101400
std::list<FrameWrapperPtr> setTrimmingCrosshair(SOutputGroupRequest& request);  // 101500
std::list<FrameWrapperPtr> setCameraCorrect(SOutputGroupRequest& request);      // 101600
std::list<FrameWrapperPtr> setOGBatch(SOutputGroupRequest& request);            // 101700
std::list<FrameWrapperPtr> lockOGCanvas(SOutputGroupRequest& request);          // 101900

}  // namespace group10
