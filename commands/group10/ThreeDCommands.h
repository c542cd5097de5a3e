#pragma once
// The 3D commands of an output group (codes 108001-108004): 3D on or off,
// the eye order with its delay, the output mode with its start row and line,
// and the inputs that feed the right eye. None answers the host. Rows of the
// table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> enable3D(SOutputGroupRequest& request);             // 108001
std::list<FrameWrapperPtr> set3DOutputOrder(SOutputGroupRequest& request);     // 108002
std::list<FrameWrapperPtr> set3DOutputMode(SOutputGroupRequest& request);      // 108003
std::list<FrameWrapperPtr> set3DRightEyeInput(SOutputGroupRequest& request);   // 108004

}  // namespace group10
