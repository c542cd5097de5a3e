#include "core/TcpConnectionEnd.h"

#include <algorithm>

namespace zelvo {

STcpEndStep nextEndStep(const STcpEndState& s) {
    STcpEndStep step;
    // Frames that wait for the device's backlog will not be answered soon:
    // the descriptor and place go now, the frames still run.
    if (s.held || s.nowNs - s.endBeganNs >= kTcpEndLingerNs) {
        step.kind = STcpEndStep::EKind::Gone;
        step.overdue = !s.held;
        return step;
    }
    const std::int64_t answersDue = s.lastFrameNs + kTcpEndAnswersNs - s.nowNs;
    if (s.framesWaiting || s.unsent > 0 || s.streaming || answersDue > 0) {
        step.kind = STcpEndStep::EKind::Wait;
        step.afterNs = std::clamp<std::int64_t>(answersDue, kTcpEndPollNs, kTcpEndAnswersNs);
        return step;
    }
    step.kind = STcpEndStep::EKind::Close;
    return step;
}

}  // namespace zelvo
