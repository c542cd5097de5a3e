#pragma once
// The layer commands of an output group (codes 102400-102717): stacking
// order, whole layer records, unbinding, and one property of each listed
// layer. None answers the host; the hosts learn of a change through the
// active upload. Rows of the table in OutputGroupCommands.cpp.
#include "commands/group10/OutputGroupCommands.h"

namespace group10 {

std::list<FrameWrapperPtr> stepLayerOrder(SOutputGroupRequest& request);      // 102400
std::list<FrameWrapperPtr> moveLayer(SOutputGroupRequest& request);           // 102704
std::list<FrameWrapperPtr> setLayerRecords(SOutputGroupRequest& request);     // 102705
std::list<FrameWrapperPtr> unbindLayers(SOutputGroupRequest& request);        // 102706
std::list<FrameWrapperPtr> setLayerWindows(SOutputGroupRequest& request);     // 102710
std::list<FrameWrapperPtr> setLayerLock(SOutputGroupRequest& request);        // 102712
std::list<FrameWrapperPtr> setLayerAspectRatio(SOutputGroupRequest& request); // 102713
std::list<FrameWrapperPtr> setLayerTransparency(SOutputGroupRequest& request);// 102714
std::list<FrameWrapperPtr> setLayerSource(SOutputGroupRequest& request);      // 102715
std::list<FrameWrapperPtr> setLayerHidden(SOutputGroupRequest& request);      // 102716
std::list<FrameWrapperPtr> setLayerCapacity(SOutputGroupRequest& request);    // 102717

}  // namespace group10
