#pragma once
// Joins host commands that arrive split over several parts (bit 7 of byte 9).
// Each part is a whole host frame whose payload starts with a sub-header:
// S (16-bit, sub-header length), total (16-bit at 4, the summed lengths of
// all parts), part count (at 8) and part index (at 10). Parts are kept per
// source (the wrapper's descriptor and peer) in arrival order; the part that
// completes a set turns its wrapper into the joined frame.
//
// The store is bounded: parts never outgrow the total they announce, a source
// silent for `staleAfter` loses its parts, and at most `maxSources` sources
// are kept (the longest silent one gives way). Not thread-safe: the host
// parser calls it under the model lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "core/FrameWrapper.h"

class CSplitFrameAssembler {
public:
    using Clock = std::chrono::steady_clock;

    explicit CSplitFrameAssembler(std::chrono::milliseconds staleAfter = std::chrono::seconds(10),
                                  size_t maxSources = 64);

    // Takes one part. True when `wrapper` now holds the whole joined frame;
    // false when the part was stored to wait for more, or dropped.
    bool addPart(const FrameWrapperPtr& wrapper);

    // Forgets the parts of one source (a closed connection).
    void dropSource(const _stFrameWrapper& wrapper);

    size_t sourceCount() const { return m_parts.size(); }
    size_t storedPartCount(const _stFrameWrapper& wrapper) const;

private:
    using SourceKey = FrameSourceKey;
    struct StoredPart {
        FrameWrapperPtr wrapper;
        uint32_t dataStart;  // header + sub-header of this part
        uint16_t index;
    };
    struct SourceParts {
        std::vector<StoredPart> parts;
        uint32_t storedBytes = 0;
        Clock::time_point lastSeen;
    };

    void pruneSources(Clock::time_point now);
    void storePart(const FrameWrapperPtr& wrapper, Clock::time_point now);
    bool joinParts(const FrameWrapperPtr& wrapper);

    std::chrono::milliseconds m_staleAfter;
    size_t m_maxSources;
    std::map<SourceKey, SourceParts> m_parts;

    // The part being added.
    SourceKey m_key{};
    uint16_t m_headerLength = 0;
    uint32_t m_dataStart = 0;
    uint16_t m_subHeaderLength = 0;
    uint16_t m_total = 0;
    uint16_t m_partCount = 0;
    uint16_t m_partIndex = 0;
    bool m_valid = false;
};
