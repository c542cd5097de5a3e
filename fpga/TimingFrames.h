#pragma once
// Timing frames of the screens: the vertical sync source of every screen and
// its frame period (0x34), the frames by which a screen's output is delayed
// (0x46) and its fade-in/fade-out switch (0x86). Picking the vsync source
// writes the chosen source back into the group (and its double-canvas
// partner) as its current vsync.
// Builders (_ex) return wrappers and send nothing; call them with the model
// lock held. The senders take it themselves.
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"
#include "device/CVideoSource.h"

class COutputGroup;

// Vsync of every group that is not the second member of a pair, with a
// second frame for its partner.
std::vector<FrameWrapperPtr> setVsync_ex();
// Batch start, the vsync frames and batch end as one serial output frame,
// sent even when empty.
void sendVsync(const std::vector<COutputGroup*>& groups);
// The first live member of a mosaic input, in position order, addressed as
// the FPGA knows it (FPGA slot and index, FPGA board index, video type and
// index); false when none is live.
bool findMosaicValidInput(const CVideoSource* source, tagSVideoId& out);

std::vector<FrameWrapperPtr> setAddedDelayCnt_ex(const std::vector<COutputGroup*>& groups);
void sendAddedDelayCnt(const std::vector<COutputGroup*>& groups);
// Fade switch of every master group; `secondForm` takes the double-canvas
// partner's fade. The group vector is not read.
std::vector<FrameWrapperPtr> setFadeInOut_ex(const std::vector<COutputGroup*>& groups, uint8_t secondForm);
