/*
 * Indexes the writes of queued frames and works out which of them a later frame makes redundant.
 * add notes a frame's sequence number, sender lane and wrappers, and files those with an address
 * under the hash of their place. takeOver only reads this index and reports what may go; taking it
 * out of the queue and calling remove is left to the caller. Frames and wrappers are held as plain
 * pointers, so an entry has to be removed before the object it points to is destroyed.
 */
#include "fpga/CPendingWrites.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "fpga/COutputBaseFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/FpgaParamFrame.h"
#include "platform/FpgaParamAddress.h"

namespace {

using platform::FrameBytes;

bool isBatch(const _stFrameWrapper& sfw) { return platform::isParamBatchFrame(sfw.bytes()); }

// Where a wrapper writes: its target and the frame's address on the FPGA.
std::optional<FrameBytes> placeOf(const _stFrameWrapper& sfw) {
    std::optional<FrameBytes> address = platform::paramAddressOf(sfw.bytes());
    if (!address) return std::nullopt;
    // Appending the target makes the same address on another slot, board type or chip a different
    // place. Slot 0x0102 adds the bytes 0x02, 0x01, then board type and chip.
    const uint8_t target[4] = {static_cast<uint8_t>(sfw.slot), static_cast<uint8_t>(sfw.slot >> 8), sfw.boardType,
                               sfw.chipIdx};
    address->insert(address->end(), std::begin(target), std::end(target));
    return address;
}

bool sameWrapper(const _stFrameWrapper& a, const _stFrameWrapper& b) {
    if (a.slot != b.slot || a.boardType != b.boardType || a.chipIdx != b.chipIdx || a.interval != b.interval)
        return false;
    // The std::equal form with four iterators also fails when the lengths differ.
    const auto bytesA = a.bytes();
    const auto bytesB = b.bytes();
    return std::equal(bytesA.begin(), bytesA.end(), bytesB.begin(), bytesB.end());
}

// Every batch the wrappers open they also close.
bool batchesClosed(const std::vector<FrameWrapperPtr>& wrappers) {
    // Starts count up and ends count down per batch number: batch 7 started twice and ended once
    // leaves 1, so the answer is false. Wrappers without batch frames leave the map empty and give
    // true.
    std::map<uint16_t, int> open;
    for (const FrameWrapperPtr& sfw : wrappers)
        if (const std::optional<SLanBatchFrame> batch = sfw ? lanBatchFrameOf(*sfw) : std::nullopt)
            open[batch->number] += batch->start ? 1 : -1;
    return std::all_of(open.begin(), open.end(), [](const auto& entry) { return entry.second == 0; });
}

}  // namespace

// Works in three steps: sort the wrappers of `later` into places and others, gather per earlier
// frame the writes it repeats often enough, then decide whether each such frame goes whole or
// loses just those writes.
CPendingWrites::STakeOver CPendingWrites::takeOver(const COutputBaseFrame& later, ELanes lanes) const {
    STakeOver result;
    if (m_frames.empty()) return result;
    const void* sender = later.senderLane();
    // Only at sending time is `later` looked up among the noted frames, because its own sequence
    // number then limits which frames count as earlier.
    const auto self = lanes == ELanes::OthersBeforeSent ? m_frames.find(&later) : m_frames.end();
    if (lanes == ELanes::OthersBeforeSent && self == m_frames.end()) return result;
    const auto looksAt = [&](const COutputBaseFrame* frame) {
        const auto noted = m_frames.find(frame);
        if (noted == m_frames.end()) return false;
        if ((noted->second.sender == sender) != (lanes == ELanes::Own)) return false;
        // With the barrier at 5, queuing can reach frames numbered 5 and up. Sending frame 8 can
        // reach 0 to 7, whatever the barrier.
        return self == m_frames.end() ? noted->second.seq >= m_barrier : noted->second.seq < self->second.seq;
    };
    // The places `later` writes and how often; its other wrappers.
    std::unordered_map<FrameBytes, std::size_t, platform::FrameBytesHash> places;
    std::vector<const _stFrameWrapper*> others;
    for (const FrameWrapperPtr& sfw : later.getFrameWrappers()) {
        if (!sfw || isBatch(*sfw)) continue;
        if (std::optional<FrameBytes> place = placeOf(*sfw)) {
            ++places[std::move(*place)];
        } else {
            others.push_back(sfw.get());
        }
    }
    // Per earlier frame, its writes that `later` takes over.
    std::map<const COutputBaseFrame*, std::vector<const _stFrameWrapper*>> replaced;
    for (const auto& [place, times] : places) {
        std::map<const COutputBaseFrame*, std::vector<const _stFrameWrapper*>> earlier;
        // The index is keyed by hash alone and different places may share one, so the full place
        // is compared before a write counts.
        const auto [from, to] = m_places.equal_range(platform::hashParamAddress(place));
        for (auto write = from; write != to; ++write)
            if (looksAt(write->second.frame) && placeOf(*write->second.wrapper) == place)
                earlier[write->second.frame].push_back(write->second.wrapper);
        for (const auto& [frame, writes] : earlier) {
            // Counted per earlier frame, not over all of them: one later write replaces the single
            // writes of two earlier frames, while a frame that writes the place twice keeps both.
            if (writes.size() > times) continue;
            std::vector<const _stFrameWrapper*>& taken = replaced[frame];
            taken.insert(taken.end(), writes.begin(), writes.end());
        }
    }
    const auto sameOthers = [&others](const std::vector<const _stFrameWrapper*>& earlier) {
        return std::equal(earlier.begin(), earlier.end(), others.begin(), others.end(),
                          [](const _stFrameWrapper* a, const _stFrameWrapper* b) { return sameWrapper(*a, *b); });
    };
    // A frame without a place goes for a later one with the same bytes.
    if (!others.empty())
        for (const auto& [earlier, frame] : m_frames)
            if (frame.writes == 0 && looksAt(earlier)) replaced.try_emplace(earlier);
    for (auto& [earlier, writes] : replaced) {
        const SFrameWrites& frame = m_frames.at(earlier);
        // An earlier frame with three writes of which two are replaced does not go whole; if it is
        // a serial frame, those two are reported for removal. A frame with no other wrappers goes
        // whole whatever others `later` carries.
        const bool whole = writes.size() == frame.writes && frame.batchesClosed &&
                           (frame.others.empty() ? frame.writes > 0 : sameOthers(frame.others));
        if (whole) {
            result.frames.push_back(earlier);
        } else if (!writes.empty() && dynamic_cast<const COutputSerialFrame*>(earlier)) {
            result.writes.emplace(earlier, std::move(writes));
        }
    }
    return result;
}

void CPendingWrites::add(const COutputBaseFrame& frame) {
    SFrameWrites& noted = m_frames[&frame];
    noted.seq = m_nextSeq++;
    noted.sender = frame.senderLane();
    const std::vector<FrameWrapperPtr> wrappers = frame.getFrameWrappers();
    // Worked out once on the full wrapper list. Batch frames are not indexed below, so takeOver
    // picks none of them when it thins out a frame.
    noted.batchesClosed = batchesClosed(wrappers);
    for (const FrameWrapperPtr& sfw : wrappers) {
        if (!sfw || isBatch(*sfw)) continue;
        if (const std::optional<FrameBytes> place = placeOf(*sfw)) {
            m_places.emplace(platform::hashParamAddress(*place), SWrite{&frame, sfw.get()});
            ++noted.writes;
        } else {
            noted.others.push_back(sfw.get());
        }
    }
}

void CPendingWrites::remove(const COutputBaseFrame& frame) {
    // The index entries are found through the frame's own wrappers, so this has to run while the
    // frame still holds them, before a serial send consumes its list.
    if (m_frames.erase(&frame) == 0) return;
    for (const FrameWrapperPtr& sfw : frame.getFrameWrappers())
        if (sfw) unindex(*sfw);
}

void CPendingWrites::remove(const COutputBaseFrame& frame, const std::vector<FrameWrapperPtr>& wrappers) {
    const auto noted = m_frames.find(&frame);
    if (noted == m_frames.end()) return;
    for (const FrameWrapperPtr& sfw : wrappers) {
        if (!sfw) continue;
        if (placeOf(*sfw)) {
            unindex(*sfw);
            // Keeps the count at what is still in the frame, which takeOver compares against:
            // after one of three writes has left, replacing the other two makes the frame go
            // whole.
            --noted->second.writes;
        } else {
            std::erase(noted->second.others, sfw.get());
        }
    }
}

// The sequence counter and the barrier keep their values, so numbers given out later still compare
// correctly with the barrier.
void CPendingWrites::clear() {
    m_places.clear();
    m_frames.clear();
}

void CPendingWrites::unindex(const _stFrameWrapper& wrapper) {
    const std::optional<FrameBytes> place = placeOf(wrapper);
    if (!place) return;
    // Several pending wrappers can share a place, so the entry is matched by the wrapper's address
    // in memory. The hash is computed anew, which requires the wrapper's bytes and target to be
    // unchanged since add.
    const auto [from, to] = m_places.equal_range(platform::hashParamAddress(*place));
    for (auto write = from; write != to; ++write) {
        if (write->second.wrapper == &wrapper) {
            m_places.erase(write);
            return;
        }
    }
}
