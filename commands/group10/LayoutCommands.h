#pragma once
// What an output group needs besides its picture (codes 10a600-10b501): the
// backup of its input signal, how its output ports are joined, the canvas
// rectangles of its output ports (areas), layout enable, fade-in/out, low
// delay, the double-canvas switch mode and the added delay. None answers the
// host. Rows of the table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

// Areas a group holds at most; the area count travels in one byte.
inline constexpr size_t kMaxOutputPortAreas = 255;

std::list<FrameWrapperPtr> setOGInputSignalBackup(SOutputGroupRequest& request);  // 10a600
std::list<FrameWrapperPtr> setOGOutputPortJoint(SOutputGroupRequest& request);    // 10a801
std::list<FrameWrapperPtr> addOGOutputPortAreas(SOutputGroupRequest& request);    // 10a806
std::list<FrameWrapperPtr> deleteOGOutputPortAreas(SOutputGroupRequest& request); // 10a807
std::list<FrameWrapperPtr> clearOGOutputPortAreas(SOutputGroupRequest& request);  // 10a808
std::list<FrameWrapperPtr> updateOGOutputPortAreas(SOutputGroupRequest& request); // 10a809
std::list<FrameWrapperPtr> replaceOGOutputPortAreas(SOutputGroupRequest& request);// 10a80a
std::list<FrameWrapperPtr> enableOGLayout(SOutputGroupRequest& request);          // 10aa01
std::list<FrameWrapperPtr> logOGFadeStatus(SOutputGroupRequest& request);         // 10b001
std::list<FrameWrapperPtr> setOGFadeInOutStatus(SOutputGroupRequest& request);    // 10b101
std::list<FrameWrapperPtr> setOGFadeInOutTime(SOutputGroupRequest& request);      // 10b102
std::list<FrameWrapperPtr> setOGLowDelayStatus(SOutputGroupRequest& request);     // 10b201
std::list<FrameWrapperPtr> setOGCanvasSwitchMode(SOutputGroupRequest& request);   // 10b402
std::list<FrameWrapperPtr> setOGAddedDelayNum(SOutputGroupRequest& request);      // 10b501

}  // namespace group10
