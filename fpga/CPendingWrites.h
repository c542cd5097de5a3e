#pragma once
// What the plain setting frames pending on one slot of the raw Ethernet link
// write, so that a later frame can take over what it writes again (the rule
// is CFpgaLanOutputThread's, see there). A wrapper with an address on the
// FPGA (platform/FpgaParamAddress.h) is a write to that place; any other,
// batch frames aside, is a write only its own bytes repeat.
//
// A later frame takes over:
// - an earlier frame's writes to a place, when it writes there at least as
//   often (a frame that writes one place for several boards keeps them all
//   unless the later one writes them all again);
// - a whole earlier frame, when it takes over all of that frame's writes,
//   sends the same other wrappers in the same order, and the earlier frame
//   closes every batch it opens.
// Frames noted before the last barrier (a frame that is not a plain write)
// are never taken over.
//
// Not thread-safe: the owner's queue mutex guards it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/FrameWrapper.h"
#include "fpga/OutputFrameTypes.h"

class CPendingWrites {
public:
    struct STakeOver {
        // Earlier frames that go whole, newest first.
        std::vector<const COutputBaseFrame*> frames;
        // Earlier frames that keep some of their wrappers: the writes that go.
        std::map<const COutputBaseFrame*, std::vector<const _stFrameWrapper*>> writes;
    };

    // What `later` takes over of `queued` (the slot's pending frames, oldest
    // first, as noted here).
    STakeOver takeOver(const OutputFrameList& queued, const COutputBaseFrame& later) const;

    // A plain frame was queued behind those noted.
    void add(const COutputBaseFrame& frame);
    // A frame left the queue whole, or some of its wrappers did.
    void remove(const COutputBaseFrame& frame);
    void remove(const COutputBaseFrame& frame, const std::vector<FrameWrapperPtr>& wrappers);
    // A frame that is not a plain write was queued: nothing before it is taken over.
    void barrier() { clear(); }
    void clear();
    bool empty() const { return m_frames.empty(); }

private:
    struct SWrite {
        const COutputBaseFrame* frame = nullptr;
        const _stFrameWrapper* wrapper = nullptr;
    };
    struct SFrameWrites {
        std::size_t writes = 0;                      // wrappers with a place, still in the frame
        std::vector<const _stFrameWrapper*> others;  // the rest but batch frames, in order
        bool batchesClosed = true;
    };

    void unindex(const _stFrameWrapper& wrapper);

    std::unordered_multimap<uint64_t, SWrite> m_places;  // place hash -> pending writes
    std::unordered_map<const COutputBaseFrame*, SFrameWrites> m_frames;
};
