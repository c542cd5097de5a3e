#pragma once
// The output timing commands of an output group: where its vsync comes from
// (108501-108504; the source, source video and frame interval recompute the
// current vsync of the group and of its double-canvas partner) and frequency
// multiplication with its ten sub-frames (108601-108608). None answers the
// host. Rows of the table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> setOGVsync(SOutputGroupRequest& request);                   // 108501
std::list<FrameWrapperPtr> setOGVsyncSource(SOutputGroupRequest& request);             // 108502
std::list<FrameWrapperPtr> setOGFrameInterval(SOutputGroupRequest& request);           // 108503
std::list<FrameWrapperPtr> setOGVsyncPhase(SOutputGroupRequest& request);              // 108504
std::list<FrameWrapperPtr> enableOGFreqMult(SOutputGroupRequest& request);             // 108601
std::list<FrameWrapperPtr> setOGFreqMultMode(SOutputGroupRequest& request);            // 108602
std::list<FrameWrapperPtr> setOGFreqMultMultiple(SOutputGroupRequest& request);        // 108603
std::list<FrameWrapperPtr> enableOGFrameRemapping(SOutputGroupRequest& request);       // 108604
std::list<FrameWrapperPtr> setOGFrameRemappingMultiple(SOutputGroupRequest& request);  // 108605
std::list<FrameWrapperPtr> setOGFreqMultContent(SOutputGroupRequest& request);         // 108606
std::list<FrameWrapperPtr> setOGFreqMultRGB(SOutputGroupRequest& request);             // 108607
std::list<FrameWrapperPtr> setOGFreqMultCoordinate(SOutputGroupRequest& request);      // 108608

}  // namespace group10
