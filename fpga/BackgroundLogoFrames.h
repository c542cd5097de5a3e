#pragma once
// Background pictures and OSD logos of a screen: the parameter frame (0x66,
// kind 1 background, kind 4 logo) that says which one is shown, its size and
// windows, and the picture itself in pieces of at most 440 pixels of one row
// (0x65, 8-bit red, green, blue), read through the picture processor.
// Builders (_ex) return wrappers and send nothing; the senders post each list
// between batch frames as one fast output frame. Call with the model lock held.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

class COutputGroup;

// Most pixels a background or logo picture is stretched to (a 16-bit size
// alone would allow 4 G pixels).
inline constexpr uint64_t kMaxPicturePixels = 10000000;

std::vector<FrameWrapperPtr> backgroundImageParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update,
                                                     uint8_t force);
// The current background's picture, stretched to the canvas; empty for a
// solid colour, a missing or unreadable picture.
std::vector<FrameWrapperPtr> backgroundImageData_ex(const COutputGroup* group);
std::vector<FrameWrapperPtr> osdLogoParam_ex(const std::vector<COutputGroup*>& groups, uint8_t update,
                                             uint8_t force);
// The current logo's picture, stretched to the logo's size. A stored picture
// path is used only when it lies under the OSD or the image-library folder.
std::vector<FrameWrapperPtr> osdLogoData_ex(const COutputGroup* group);
// Re-selects the shown background, the single enabled subtitle and logo of
// each group and builds their parameter frames.
std::vector<FrameWrapperPtr> setShownOsdAndBackground_ex(const std::vector<COutputGroup*>& groups);

// Batch start of all groups, their background parameter frames, batch end.
void sendBackgroundImageParam(const std::vector<COutputGroup*>& groups, uint8_t update, uint8_t force);
// Per group: batch start, parameters (update 1), picture, parameters (update 0), batch end.
void sendBackgroundImage(const std::vector<COutputGroup*>& groups);
// Per group: batch start, with the picture flag the parameters (update 1) and
// the picture, then the parameters (update 0), batch end.
void sendOsdLogo(const std::vector<COutputGroup*>& groups, uint8_t withPicture);
