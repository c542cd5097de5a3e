// When an ended host connection closes: after its frames ran and their
// answers went out, those that wait for their turn or the device included;
// earlier only for a newcomer's place, once nothing of it ran, left or
// waited for the service for a bound, or once its output stopped leaving for
// the longer unread bound.
#include <gtest/gtest.h>

#include "core/TcpAnswerStreams.h"
#include "core/TcpConnectionEnd.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_connection_end_test {

using zelvo::STcpEndState;
using zelvo::STcpEndStep;
using EKind = STcpEndStep::EKind;

TEST(TcpConnectionEnd, ClosesOnceItsFramesRanAndTheirAnswersWentOutWithinABound) {
    constexpr std::int64_t kMs = 1'000'000;
    constexpr std::int64_t t0 = 1'000'000 * kMs;  // its end began
    // Quiet: ended 10 s after its last frame ran, all sent.
    const auto quiet = [] {
        STcpEndState s;
        s.endBeganNs = t0;
        s.nowNs = t0;
        s.lastFrameNs = t0 - 10'000 * kMs;
        return s;
    };
    struct Case {
        const char* name;
        STcpEndState state;
        EKind kind;
        std::int64_t afterNs;
        bool overdue;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing left", quiet(), EKind::Close, 0, false});
    STcpEndState s = quiet();
    s.held = true;
    s.framesWaiting = true;
    cases.push_back({"frames wait for the device", s, EKind::Wait, zelvo::kTcpEndLookNs, false});
    s.nowNs = t0 + 60'000 * kMs;
    cases.push_back({"frames wait for the device a minute, the host reads", s, EKind::Wait, zelvo::kTcpEndLookNs,
                     false});
    s.output = s.unsent = 100;
    cases.push_back({"frames wait for the device, the host reads nothing", s, EKind::Gone, 0, true});
    s = quiet();
    s.held = true;
    s.framesWaiting = true;
    s.placeWanted = true;
    cases.push_back({"frames wait for the device and a newcomer wants the place", s, EKind::Gone, 0, false});
    s.held = false;
    cases.push_back({"frames wait for their turn and a newcomer wants the place", s, EKind::Wait,
                     zelvo::kTcpEndLookNs, false});
    s = quiet();
    s.framesWaiting = true;
    cases.push_back({"frames wait for their turn", s, EKind::Wait, zelvo::kTcpEndLookNs, false});
    s = quiet();
    s.unsent = 1;
    cases.push_back({"output unsent", s, EKind::Wait, zelvo::kTcpEndLookNs, false});
    s = quiet();
    s.streaming = true;
    cases.push_back({"a long answer under way", s, EKind::Wait, zelvo::kTcpEndLookNs, false});
    s = quiet();
    s.lastFrameNs = t0 - 100 * kMs;
    cases.push_back({"a frame ran 100 ms ago: its answers may still come", s, EKind::Wait, 400 * kMs, false});
    s.lastFrameNs = t0 - 495 * kMs;
    cases.push_back({"its answers are due in 5 ms: looks no sooner than a poll", s, EKind::Wait,
                     zelvo::kTcpEndPollNs, false});
    s.lastFrameNs = t0 + 2000 * kMs;  // a frame ran after the end: waits at most the answers' bound
    cases.push_back({"a frame ran since", s, EKind::Wait, zelvo::kTcpEndAnswersNs, false});
    // Its answers out of the service, a host reading them: nothing is due, the
    // loop looks only as often as the bounds need (output that drains wakes it).
    s = quiet();
    s.output = s.unsent = 32 * 1024 * 1024;
    s.nowNs = t0 + 10 * zelvo::kTcpEndLingerNs;
    s.outputMovedNs = s.nowNs - 10 * kMs;
    s.lastFrameNs = s.nowNs - zelvo::kTcpEndAnswersNs;
    cases.push_back({"its answers were due just now, the host reads them", s, EKind::Wait, zelvo::kTcpEndLookNs,
                     false});
    s.lastFrameNs += 1;
    cases.push_back({"its answers are due in a nanosecond", s, EKind::Wait, zelvo::kTcpEndPollNs, false});
    s.lastFrameNs = s.nowNs - 28 * 60'000 * kMs;
    cases.push_back({"a long answer read for half an hour", s, EKind::Wait, zelvo::kTcpEndLookNs, false});
    // A slow reader's output: nothing of it waits for the service.
    s = quiet();
    s.unsent = 100;
    s.nowNs = t0 + zelvo::kTcpEndLingerNs;
    cases.push_back({"past its bound", s, EKind::Gone, 0, true});
    s.nowNs = t0 + zelvo::kTcpEndLingerNs - 1;
    cases.push_back({"just before its bound", s, EKind::Wait, zelvo::kTcpEndLookNs, false});
    // Its frames still run past the bound, the host reading their answers.
    s = quiet();
    s.framesWaiting = true;
    s.nowNs = t0 + 10 * zelvo::kTcpEndLingerNs;
    s.lastFrameNs = s.nowNs - 10 * kMs;
    cases.push_back({"a frame ran 10 ms ago, long after the end", s, EKind::Wait, 490 * kMs, false});
    // The service keeps them waiting (a turn not given, the loop or the
    // device busy, the device's backlog just made room): the bound waits too.
    s.lastFrameNs = s.nowNs - zelvo::kTcpEndLingerNs;
    cases.push_back({"frames wait for their turn a bound after the last ran, the host reads", s, EKind::Wait,
                     zelvo::kTcpEndLookNs, false});
    s.lastFrameNs = s.nowNs - 10 * kMs;
    s.output = s.unsent = zelvo::kTcpStreamHighMark;
    cases.push_back({"frames wait, their answers pile up unread: the bound counts from the end", s, EKind::Gone, 0,
                     true});
    // Whatever waits, answers that do not leave for the unread bound close
    // it, however few; any that leave keep it. A slow reader's socket frees
    // its bytes in steps of its window, seconds apart.
    s.output = s.unsent = 100;
    s.outputMovedNs = s.nowNs - zelvo::kTcpEndUnreadNs;
    cases.push_back({"frames wait, a few bytes of answers did not leave for the unread bound", s, EKind::Gone, 0,
                     true});
    s.outputMovedNs = s.nowNs - zelvo::kTcpEndLingerNs;
    cases.push_back({"frames wait, their answers left a linger bound ago", s, EKind::Wait, 490 * kMs, false});
    s.outputMovedNs = s.nowNs - 10 * kMs;
    cases.push_back({"frames wait, their answers left 10 ms ago", s, EKind::Wait, 490 * kMs, false});
    s.output = s.unsent = 0;
    s.placeWanted = true;
    cases.push_back({"frames wait for their turn a bound after the end and a newcomer wants the place", s,
                     EKind::Gone, 0, true});
    s.endBeganNs = s.nowNs - zelvo::kTcpEndLingerNs + 1;
    cases.push_back({"frames wait for their turn within the bound and a newcomer wants the place", s, EKind::Wait,
                     490 * kMs, false});
    // A long answer read slowly: the service writes it as its bytes leave,
    // its output at the streams' mark or below, long past the bound.
    s = quiet();
    s.streaming = true;
    s.nowNs = t0 + 10 * zelvo::kTcpEndLingerNs;
    s.output = s.unsent = zelvo::kTcpStreamHighMark;
    s.outputMovedNs = s.nowNs - 10 * kMs;
    cases.push_back({"a slow reader at the streams' mark, its bytes leaving", s, EKind::Wait, zelvo::kTcpEndLookNs,
                     false});
    s.output = s.unsent = zelvo::kTcpStreamLowMark;
    s.outputMovedNs = s.nowNs - zelvo::kTcpEndUnreadNs + 1;
    cases.push_back({"a slow reader below the mark, its bytes left just within the unread bound", s, EKind::Wait,
                     zelvo::kTcpEndLookNs, false});
    s.outputMovedNs = s.nowNs - zelvo::kTcpEndUnreadNs;
    cases.push_back({"a long answer none of which left for the unread bound", s, EKind::Gone, 0, true});
    s.outputMovedNs = s.nowNs - 10 * kMs;
    s.placeWanted = true;
    cases.push_back({"a slow reader a bound after its end, a newcomer wants the place", s, EKind::Gone, 0, true});
    // A job its command posted runs: its answers may still come.
    s = quiet();
    s.jobsRunning = true;
    s.nowNs = t0 + 10 * zelvo::kTcpEndLingerNs;
    cases.push_back({"its job runs a bound after its last frame ran", s, EKind::Wait, zelvo::kTcpEndLookNs, false});
    s.jobsRunning = false;
    s.lastJobEndedNs = s.nowNs - 10 * kMs;
    cases.push_back({"its job ended 10 ms ago: its answers may still come", s, EKind::Wait, 490 * kMs, false});
    s.lastJobEndedNs = s.nowNs - zelvo::kTcpEndLingerNs;
    s.unsent = 100;
    cases.push_back({"nothing ran for the bound", s, EKind::Gone, 0, true});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const STcpEndStep step = zelvo::nextEndStep(k.state);
        EXPECT_EQ(step.kind, k.kind);
        if (k.kind == EKind::Wait) EXPECT_EQ(step.afterNs, k.afterNs);
        EXPECT_EQ(step.overdue, k.overdue);
    }
}

}  // namespace tcp_connection_end_test
