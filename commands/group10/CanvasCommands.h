#pragma once
// The name and canvas commands of an output group (codes 107000-107302):
// renaming, resizing the canvas (which resets everything laid out on the old
// one), and how the canvas is divided. None answers the host. Rows of the
// table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> setOGName(SOutputGroupRequest& request);                   // 107000
std::list<FrameWrapperPtr> setOGCanvas(SOutputGroupRequest& request);                 // 107300
std::list<FrameWrapperPtr> setOGCanvasCalculationMethod(SOutputGroupRequest& request);  // 107301
std::list<FrameWrapperPtr> setOGBoxDistribution(SOutputGroupRequest& request);        // 107302

}  // namespace group10
