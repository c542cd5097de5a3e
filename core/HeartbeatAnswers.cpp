/*
 * Counts heartbeats in bytes looked at early, works out which are still unanswered, builds the
 * answers, and limits how often and how much may be looked at. The caller asks both waits before a
 * look and reports the copied bytes to spend afterwards.
 */
#include "core/HeartbeatAnswers.h"

#include <algorithm>
#include <iterator>

#include "core/TcpFrameCutter.h"

namespace zelvo {

bool watchesAhead(const STcpClientContext& c) { return c.readsPaused && !c.ending && !c.closing; }

std::int64_t aheadLookWaitNs(std::int64_t nowNs, std::int64_t lastLookNs) {
    return nowNs - lastLookNs < kAheadLookNs ? lastLookNs + kAheadLookNs - nowNs : 0;
}

void AheadLookBudget::refill(std::int64_t nowNs) {
    // The one-second limit also keeps the multiplication below within 64 bits.
    if (!m_started || nowNs - m_lastNs >= 1'000'000'000) {
        m_started = true;
        m_bytes = kAheadLookBurstBytes;
    } else if (nowNs > m_lastNs) {
        m_bytes = std::min(kAheadLookBurstBytes, m_bytes + (nowNs - m_lastNs) * kAheadLookBytesPerSecond / 1'000'000'000);
    }
    m_lastNs = std::max(m_lastNs, nowNs);
}

std::int64_t AheadLookBudget::waitNs(std::int64_t nowNs) {
    refill(nowNs);
    if (m_bytes > 0) return 0;
    // Time until one byte is available, rounded up: at -1000, 1001 bytes are needed, which takes
    // 29833 ns.
    return (1 - m_bytes) * 1'000'000'000 / kAheadLookBytesPerSecond + 1;
}

void AheadLookBudget::spend(std::int64_t nowNs, std::size_t bytes) {
    refill(nowNs);
    m_bytes -= static_cast<std::int64_t>(std::min<std::size_t>(bytes, 1u << 30));
}

void appendHeartbeatAnswers(std::vector<std::uint8_t>& out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        out.insert(out.end(), std::begin(kHostHeartbeatAnswer), std::end(kHostHeartbeatAnswer));
}

std::size_t countHeartbeatsAhead(std::span<const std::uint8_t> ahead, std::size_t skipOwed) {
    // Clamped because subspan past the end is undefined.
    const std::size_t skip = std::min(skipOwed, ahead.size());
    std::size_t heartbeats = 0;
    cutTcpFrames(ahead.subspan(skip), [&](ETcpCut kind, std::span<const std::uint8_t>) {
        if (kind == ETcpCut::Heartbeat) ++heartbeats;
    });
    return heartbeats;
}

std::size_t freshHeartbeatsAhead(std::size_t seen, std::size_t& answered) {
    // With 3 answered and 5 seen, 2 are fresh; a lower count leaves `answered` as it is.
    if (seen <= answered) return 0;
    const std::size_t fresh = seen - answered;
    answered = seen;
    return fresh;
}

}  // namespace zelvo
