#include "core/TcpConnectionEnd.h"

#include <algorithm>

namespace zelvo {

STcpEndStep nextEndStep(const STcpEndState& s) {
    STcpEndStep step;
    // Frames that wait for the device will not be answered soon: when a
    // newcomer needs the place, the descriptor goes, the frames still run.
    if (s.held && s.placeWanted) {
        step.kind = STcpEndStep::EKind::Gone;
        return step;
    }
    // A host that half-closed and reads hears the answers of everything it
    // sent, however long the service keeps them waiting (a turn not given,
    // a loop or a worker busy, the device slow) and however slowly it reads
    // them: its bound counts while none of its frames wait and no job of it
    // runs, from the moment the last of them ran or its output last moved.
    // The work its frames left for the device answers nothing. One whose
    // place a newcomer needs counts from its end; one that does not read (its
    // output waits and nothing of it left for the unread bound) goes,
    // whatever still waits: how much waits says nothing, a slow reader of a
    // long answer sits at the streams' mark, and its socket's bytes leave in
    // steps of its window. While its output waits, the unread bound alone
    // judges its reading.
    const bool waits = s.held || s.framesWaiting || s.jobsRunning || s.output > 0;
    const std::int64_t lastRan = std::max(s.lastFrameNs, s.lastJobEndedNs);
    const std::int64_t moved = std::max(s.endBeganNs, s.outputMovedNs);
    const bool unread = s.output > 0 && s.nowNs - moved >= kTcpEndUnreadNs;
    const std::int64_t since = s.placeWanted ? s.endBeganNs : std::max(moved, lastRan);
    if (unread || ((s.placeWanted || !waits) && s.nowNs - since >= kTcpEndLingerNs)) {
        step.kind = STcpEndStep::EKind::Gone;
        step.overdue = true;
        return step;
    }
    const std::int64_t answersDue = lastRan + kTcpEndAnswersNs - s.nowNs;
    if (waits || s.unsent > 0 || s.streaming || answersDue > 0) {
        step.kind = STcpEndStep::EKind::Wait;
        // Answers due come on their own; what waits beyond them is looked at
        // coarsely, a wait that lasts as long as its host reads.
        step.afterNs = answersDue > 0 ? std::clamp<std::int64_t>(answersDue, kTcpEndPollNs, kTcpEndAnswersNs)
                                      : kTcpEndLookNs;
        return step;
    }
    step.kind = STcpEndStep::EKind::Close;
    return step;
}

}  // namespace zelvo
