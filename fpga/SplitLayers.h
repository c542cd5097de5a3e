#pragma once
// Visible pieces of overlapped layers. A layer partly covered by the layers
// above it is sent to the FPGA as the pieces of it outside one large rectangle
// inside their union, each piece cut into two halves with a window of its own.
// Pure computation; any thread.
#include <cstdint>
#include <map>
#include <vector>

#include "device/OutputGroupRecords.h"
#include "fpga/ScalerWindow.h"

// One half of a visible piece: the half that feeds a window, the other half
// of the same piece, and how they lie (1 above each other, 0 side by side).
// Never leaves the process, so it keeps its natural alignment.
struct tagSSplitLayer {
    tagSRect rect;
    tagSRect other;
    uint8_t vertical;
};

// Layer index -> two records per visible piece.
using SplitLayerMap = std::map<uint32_t, std::vector<tagSSplitLayer>>;

// Occluder lists up to this long get the exact largest cover (a screen of
// nine layers at most has eight above its lowest); beyond it the nearest ones
// are covered exactly and the farther ones merged in one by one, so a long
// layer list from a parameter file costs little.
inline constexpr size_t kExactCoverLimit = 8;

// The parts of `rect` outside `occluder`: top, bottom, left and right strips,
// in that order; `rect` itself when they do not overlap.
void subtractRect(const tagSRect& occluder, const tagSRect& rect, std::vector<tagSRect>& out);
// The largest of A, B and a band through both.
tagSRect mergeRect(const tagSRect& a, const tagSRect& b);
// A large rectangle wholly inside the union of the list.
tagSRect getMaxCoverRect(const std::vector<tagSRect>& rects);
// The visible pieces of every layer (position = index, higher lies above) on
// a canvas of `canvasW` x `canvasH`.
void getSplitLayers(uint32_t canvasW, uint32_t canvasH, const std::vector<tagSOGLayerInfo>& layers,
                    SplitLayerMap& out);

// Whether a piece lets its window widen at the borders: bit 0 horizontally,
// bit 1 vertically, within `allowed`.
uint8_t canSplitLayerExtend(const tagSRect& clip, uint16_t signalW, uint16_t signalH, const tagSRect& piece,
                            const tagSRect& layer, bool isPvw, uint8_t allowed, uint8_t deviceMode);
// The window of one piece (the record's first rectangle) into `block`; the
// widening bits it used (0 when it wrote nothing or on a preview canvas).
uint8_t getSplitLayerInputAndOutputInfo(tagSScalerInfo& block, const tagSRect& clip, uint16_t signalW,
                                        uint16_t signalH, const tagSSplitLayer& piece, const tagSRect& layer,
                                        bool isPvw, uint8_t allowed, uint8_t deviceMode);
