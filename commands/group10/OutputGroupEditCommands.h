#pragma once
// Split lines drawn over an output group (the current and the output-port
// split line, and the saved custom layer split lines), and creating,
// deleting, renaming and moving output groups (codes 100900-100d02). Only the
// create command answers the host. Rows of the table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> enableSplitLine(SOutputGroupRequest& request);            // 100900
std::list<FrameWrapperPtr> setSplitLinePos(SOutputGroupRequest& request);            // 100a00
std::list<FrameWrapperPtr> saveCustomSplitLine(SOutputGroupRequest& request);        // 100b01
std::list<FrameWrapperPtr> deleteCustomSplitLine(SOutputGroupRequest& request);      // 100b02
std::list<FrameWrapperPtr> loadCustomSplitLine(SOutputGroupRequest& request);        // 100b03
std::list<FrameWrapperPtr> newOutputGroup(SOutputGroupRequest& request);             // 100c01
std::list<FrameWrapperPtr> deleteOutputGroup(SOutputGroupRequest& request);          // 100c02
std::list<FrameWrapperPtr> renameOutputGroup(SOutputGroupRequest& request);          // 100c03
std::list<FrameWrapperPtr> moveOutputGroup(SOutputGroupRequest& request);            // 100c04
std::list<FrameWrapperPtr> enableOutputPortSplitLine(SOutputGroupRequest& request);  // 100d01
std::list<FrameWrapperPtr> setOutputPortSplitLinePos(SOutputGroupRequest& request);  // 100d02

// A canvas side the frames can carry (1-65535); a size outside is refused
// with a log line naming `who`.
bool isCanvasSizeUsable(const char* who, uint32_t width, uint32_t height);

}  // namespace group10
