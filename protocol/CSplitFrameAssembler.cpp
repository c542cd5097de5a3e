/*
 * Joins a command that arrives split over several frames back into one, separately for each
 * source. A part passes through header and checksum checks, the pruning of old sources, storage
 * behind its predecessors and an attempt to join. The fields parsed from the newest part are kept
 * in members that the later steps read, so those steps work only within one addPart call. Once the
 * set is complete, the wrapper of the last part is overwritten with the joined frame and addPart
 * returns true; until then, or when a part is refused, it returns false.
 */
#include "protocol/CSplitFrameAssembler.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "core/LogRateLimit.h"
#include "platform/ByteReader.h"
#include "protocol/FrameChecksum.h"

namespace {
// Sub-header fields read from every part: S, -, total, -, count, index.
constexpr uint32_t kSubHeaderFields = 12;
}  // namespace

// At least one source is allowed, so pruneSources finds an entry to evict whenever it reaches the
// limit.
CSplitFrameAssembler::CSplitFrameAssembler(std::chrono::milliseconds staleAfter, size_t maxSources)
    : m_staleAfter(staleAfter), m_maxSources(maxSources == 0 ? 1 : maxSources) {}

size_t CSplitFrameAssembler::storedPartCount(const _stFrameWrapper& wrapper) const {
    auto it = m_parts.find(frameSourceKey(wrapper));
    return it == m_parts.end() ? 0 : it->second.parts.size();
}

void CSplitFrameAssembler::dropSource(const _stFrameWrapper& wrapper) { m_parts.erase(frameSourceKey(wrapper)); }

bool CSplitFrameAssembler::addPart(const FrameWrapperPtr& wrapper) {
    m_valid = false;
    if (!wrapper) return false;
    m_key = frameSourceKey(*wrapper);
    const auto frame = std::as_const(*wrapper).bytes();
    zelvo::ByteReader in(frame);
    const uint32_t size = static_cast<uint32_t>(frame.size());

    m_headerLength = (in.at(9) & 0x01) ? 48 : 16;
    // The sub-header fields up to offset 12 must be there.
    if (size < m_headerLength + kSubHeaderFields) return false;
    in.seek(m_headerLength);
    m_subHeaderLength = in.u16le();
    m_dataStart = uint32_t(m_headerLength) + m_subHeaderLength;
    // A part may end exactly at its data start and carry no data; a shorter one would make the
    // size subtraction in joinParts wrap.
    if (size < m_dataStart) return false;
    in.seek(m_headerLength + 4);
    m_total = in.u16le();
    in.skip(2);
    m_partCount = in.u16le();
    m_partIndex = in.u16le();

    // The checksum covers the length the part states; it must be what came.
    in.seek(3);
    if (in.u16le() != size) return false;
    const uint8_t received = in.at(11);
    // The sum runs over the checksum byte too, so that byte is taken out again, modulo 256. Bit 7
    // is a flag and is left out of the comparison.
    const uint8_t sum = static_cast<uint8_t>(calcChecksum(frame, 0, static_cast<int>(size)) - received);
    if ((sum & 0x7f) != (received & 0x7f)) return false;
    // An index outside the count can never complete a set.
    if (m_partIndex >= m_partCount) return false;
    m_valid = true;

    const auto now = Clock::now();
    // Pruning comes before storing, so a late part cannot continue its own source's stale set.
    pruneSources(now);
    storePart(wrapper, now);
    return joinParts(wrapper);
}

void CSplitFrameAssembler::pruneSources(Clock::time_point now) {
    for (auto it = m_parts.begin(); it != m_parts.end();) {
        if (now - it->second.lastSeen > m_staleAfter)
            it = m_parts.erase(it);
        else
            ++it;
    }
    // A source already stored takes no new slot, so nobody is evicted for it.
    if (m_parts.count(m_key) || m_parts.size() < m_maxSources) return;
    auto oldest = m_parts.begin();
    for (auto it = m_parts.begin(); it != m_parts.end(); ++it)
        if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
    m_parts.erase(oldest);
}

void CSplitFrameAssembler::storePart(const FrameWrapperPtr& wrapper, Clock::time_point now) {
    SourceParts& source = m_parts[m_key];
    if (!source.parts.empty()) {
        const auto newest = std::as_const(*source.parts.back().wrapper).bytes();
        // With parts 0 and 1 stored, a repeated part 1 fails (1 is not 2): the set is dropped and
        // only a new part 0 can start one that completes.
        const auto part = std::as_const(*wrapper).bytes();
        // Another command (main type and sub-command), or a part out of order:
        // the stored parts must run 0, 1, 2, ... up to the new one.
        if (std::memcmp(newest.data(), part.data(), 3) != 0 || m_partIndex != source.parts.size() ||
            source.parts.back().index + 1 != m_partIndex) {
            source.parts.clear();
            source.storedBytes = 0;
        }
    }
    source.parts.push_back({wrapper, m_dataStart, m_partIndex});
    // Whole frames are counted, headers included, because the stated total is compared with that
    // sum.
    source.storedBytes += static_cast<uint32_t>(wrapper->bufferSize);
    source.lastSeen = now;
}

bool CSplitFrameAssembler::joinParts(const FrameWrapperPtr& wrapper) {
    auto it = m_parts.find(m_key);
    SourceParts& source = it->second;
    const bool complete = source.parts.size() == m_partCount;
    // Lengths are summed wide: a sum past 16 bits can never match the total.
    if (source.storedBytes > m_total || (complete && source.storedBytes != m_total)) {
        m_parts.erase(it);
        ZELVO_LOG_LIMITED(spdlog::level::err, "channel:{} data length mismatch",
                          frameChannelTypeEnumToString(wrapper->channelType));
        return false;
    }
    if (!complete) return false;

    // The newest part's header, then each part's data from its own start.
    uint32_t joinedSize = m_headerLength;
    // Three 1000-byte parts with data from offset 28 must state a total of 3000 and join to 16 + 3
    // * 972 = 2932 bytes.
    for (const auto& part : source.parts) joinedSize += static_cast<uint32_t>(part.wrapper->bufferSize) - part.dataStart;
    std::vector<uint8_t> joined;
    joined.reserve(joinedSize);
    const auto head = std::as_const(*wrapper).bytes();
    joined.insert(joined.end(), head.begin(), head.begin() + m_headerLength);
    for (const auto& part : source.parts) {
        const auto bytes = std::as_const(*part.wrapper).bytes();
        joined.insert(joined.end(), bytes.begin() + part.dataStart, bytes.end());
    }
    m_parts.erase(it);

    // With the split flag cleared, the parser handles the result as an ordinary frame. The joined
    // size is never above the 16-bit total, so two length bytes hold it.
    joined[9] &= 0x7f;
    joined[3] = static_cast<uint8_t>(joinedSize & 0xff);
    joined[4] = static_cast<uint8_t>(joinedSize >> 8);
    if (joined[11] & 0x80) {
        // Zeroed first so the old checksum does not enter the new sum.
        joined[11] = 0;
        joined[11] = static_cast<uint8_t>(calcChecksum(std::span<const uint8_t>(joined), 0,
                                                       static_cast<int>(joined.size())) |
                                          0x80);
    }
    wrapper->assignData(joined.data(), joined.size());
    return true;
}
