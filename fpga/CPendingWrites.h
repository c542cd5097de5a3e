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
// Only a serial frame gives up some of its wrappers; another one goes whole
// or keeps them all. A frame queued after a barrier (a frame that is not a
// plain write) never takes over one noted before it; a frame the link sends
// ahead of older ones may, as it went ahead of the barrier too.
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
        // Earlier frames that go whole.
        std::vector<const COutputBaseFrame*> frames;
        // Earlier frames that keep some of their wrappers: the writes that go.
        std::map<const COutputBaseFrame*, std::vector<const _stFrameWrapper*>> writes;
    };

    // Whose frames a take-over looks at. While `later` is being queued: the
    // frames of its own sender, or of other senders, noted since the last
    // barrier (the same frame queued again among them). When it is sent:
    // those of other senders noted before it.
    enum class ELanes { Own, Others, OthersBeforeSent };

    // What `later` takes over of the frames noted.
    STakeOver takeOver(const COutputBaseFrame& later, ELanes lanes) const;

    // A plain frame was queued behind those noted.
    void add(const COutputBaseFrame& frame);
    // A frame left the queue whole, or some of its wrappers did.
    void remove(const COutputBaseFrame& frame);
    void remove(const COutputBaseFrame& frame, const std::vector<FrameWrapperPtr>& wrappers);
    // A frame that is not a plain write was queued: nothing queued after it
    // takes over what was noted before it.
    void barrier() { m_barrier = m_nextSeq; }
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
        uint64_t seq = 0;               // the order it was noted in
        const void* sender = nullptr;   // COutputBaseFrame::senderLane
    };

    void unindex(const _stFrameWrapper& wrapper);

    std::unordered_multimap<uint64_t, SWrite> m_places;  // place hash -> pending writes
    std::unordered_map<const COutputBaseFrame*, SFrameWrites> m_frames;
    uint64_t m_nextSeq = 0;
    uint64_t m_barrier = 0;  // the first seq noted after the last barrier
};
