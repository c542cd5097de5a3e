#include "core/TcpSilence.h"

#include <algorithm>

namespace zelvo {

namespace {
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
}  // namespace

bool waitsForRestOfPiece(const STcpClientContext& c) { return c.writePos > c.cutEnd && !c.readsPaused; }

ETcpStaleStep staleStep(const STcpClientContext& c) {
    if (c.closing) return ETcpStaleStep::Nothing;
    if (c.ending) return ETcpStaleStep::CheckEnd;
    // Only the start of a frame can be stale.
    return waitsForRestOfPiece(c) ? ETcpStaleStep::Look : ETcpStaleStep::Nothing;
}

bool waitsForUs(const STcpClientContext& c) {
    return c.held || c.turnDue || c.cutEnd > 0 || c.readsPaused || (c.sender && c.sender->hasOutstanding());
}

STcpSilenceStep heartbeatStep(const STcpClientContext& c, std::int64_t nowNs) {
    STcpSilenceStep step;
    const std::int64_t interval = std::int64_t{c.heartbeat ? c.heartbeat->interval : 0} * kNsPerSecond;
    // A host that ended its stream can send no heartbeat: its end's own
    // bounds judge whether it still reads what it is answered.
    if (c.ending) {
        step.afterNs = interval;
        return step;
    }
    const std::int64_t lastActive = c.heartbeat ? c.heartbeat->lastActiveNs.load(std::memory_order_relaxed) : 0;
    step.lastNs = std::max(lastActive, c.sender ? c.sender->lastWorkDoneNs() : std::int64_t{0});
    step.touch = waitsForUs(c);
    step.timedOut = !step.touch && nowNs - step.lastNs >= interval;
    if (!step.timedOut) {
        step.afterNs = interval - (nowNs - step.lastNs);
    } else if (c.heartbeat && c.heartbeat->dueNs > 0 && nowNs - c.heartbeat->dueNs > kTcpLoopAwayNs &&
               c.heartbeat->gracedLastNs != step.lastNs) {
        // Once per silence: a loop late at every look must not keep a dead host forever.
        step.timedOut = false;
        step.graced = true;
        step.afterNs = kTcpStaleAfterNs;
    }
    return step;
}

}  // namespace zelvo
