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
    // sent, however long its frames take: the bound counts while nothing of
    // it runs and the device does not work for it.
    const bool reading = s.output < kTcpEndUnreadOutput;
    const std::int64_t since = reading ? std::max(s.endBeganNs, s.lastFrameNs) : s.endBeganNs;
    if (!(s.held && reading) && s.nowNs - since >= kTcpEndLingerNs) {
        step.kind = STcpEndStep::EKind::Gone;
        step.overdue = true;
        return step;
    }
    const std::int64_t answersDue = s.lastFrameNs + kTcpEndAnswersNs - s.nowNs;
    if (s.held || s.framesWaiting || s.unsent > 0 || s.streaming || answersDue > 0) {
        step.kind = STcpEndStep::EKind::Wait;
        step.afterNs = std::clamp<std::int64_t>(answersDue, kTcpEndPollNs, kTcpEndAnswersNs);
        return step;
    }
    step.kind = STcpEndStep::EKind::Close;
    return step;
}

}  // namespace zelvo
