#include "core/HeartbeatAnswers.h"

#include <algorithm>
#include <iterator>

#include "core/TcpFrameCutter.h"

namespace zelvo {

bool watchesAhead(const STcpClientContext& c) { return c.readsPaused && !c.ending && !c.closing; }

std::int64_t aheadLookWaitNs(std::int64_t nowNs, std::int64_t lastLookNs) {
    return nowNs - lastLookNs < kAheadLookNs ? lastLookNs + kAheadLookNs - nowNs : 0;
}

void appendHeartbeatAnswers(std::vector<std::uint8_t>& out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        out.insert(out.end(), std::begin(kHostHeartbeatAnswer), std::end(kHostHeartbeatAnswer));
}

std::size_t countHeartbeatsAhead(std::span<const std::uint8_t> ahead, std::size_t skipOwed) {
    const std::size_t skip = std::min(skipOwed, ahead.size());
    std::size_t heartbeats = 0;
    cutTcpFrames(ahead.subspan(skip), [&](ETcpCut kind, std::span<const std::uint8_t>) {
        if (kind == ETcpCut::Heartbeat) ++heartbeats;
    });
    return heartbeats;
}

std::size_t freshHeartbeatsAhead(std::size_t seen, std::size_t& answered) {
    if (seen <= answered) return 0;
    const std::size_t fresh = seen - answered;
    answered = seen;
    return fresh;
}

}  // namespace zelvo
