#pragma once
// The background canvas frame of a screen (command 0x15) and the preview-output
// frame (0x25) that tells the FPGA which input the preview output shows.
// Builders (_ex) return wrappers and send nothing. Call with the model lock held.
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

// One frame per non-null group, in vector order: the group's canvas size.
std::vector<FrameWrapperPtr> setBackground_ex(const std::vector<COutputGroup*>& groups);
// At most one frame: nothing without a usable preview board, its output port
// 0 or any output group, or when the preview shows video 4 of a main-board input.
std::vector<FrameWrapperPtr> setPreviewInfo_ex();
// Sends setPreviewInfo_ex's frame, if any.
void sendPreviewInfo();
