// Heartbeat answers, and the heartbeats a host sent past a paused buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/HeartbeatAnswers.h"
#include "tests/support/HostStreamBytes.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace heartbeat_answers_test {

namespace {

using Bytes = zelvotest::hoststream::Bytes;
using zelvotest::hoststream::frame;
using zelvotest::hoststream::heartbeat;
using zelvotest::hoststream::joined;

}  // namespace

TEST(HeartbeatAnswers, OneAnswerPerHeartbeatInOneBuffer) {
    Bytes out{0x01};
    // Answers are appended: the byte already in the buffer stays in front, so three answers make 1
    // + 3 * 8 = 25 bytes.
    zelvo::appendHeartbeatAnswers(out, 3);
    ASSERT_EQ(out.size(), 1u + 3 * 8);
    // Answer i lies at 1 + 8 * i up to 9 + 8 * i; the last one, i = 2, takes bytes 17 to 24.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Bytes(out.begin() + 1 + 8 * i, out.begin() + 9 + 8 * i),
                  Bytes({0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
}

TEST(HeartbeatAnswers, OnlyHeartbeatsTheCutWouldReachAreCountedAhead) {
    const Bytes beat = heartbeat();
    // A heartbeat's bytes inside a frame are the frame's.
    Bytes carrying = frame(40);
    // Bytes 16 to 23 of this frame now look like a heartbeat. A count that searched for the
    // pattern instead of stepping frame by frame would report 2 for the "inside a frame" case, not
    // 1.
    std::copy(beat.begin(), beat.end(), carrying.begin() + 16);
    struct Case {
        const char* name;
        Bytes ahead;
        std::size_t skipOwed;
        std::size_t heartbeats;
    };
    // The skip is taken off the front before frames are read: with 5 stale bytes owed, the
    // heartbeat begins at byte 5 and counts. A skip of 100 over 8 bytes leaves nothing to count,
    // and neither an unfinished frame nor six bytes of a heartbeat lets the count go further.
    const Case cases[] = {
        {"nothing", {}, 0, 0},
        {"heartbeats after a frame", joined({frame(20), heartbeat(), heartbeat()}), 0, 2},
        {"inside a frame", joined({carrying, heartbeat()}), 0, 1},
        {"behind a frame not whole yet", joined({frame(100, 0x11, 30), heartbeat()}), 0, 0},
        {"behind the rest of a stale piece", joined({Bytes(5, 0x99), heartbeat()}), 5, 1},
        {"a skip longer than what is there", heartbeat(), 100, 0},
        {"a heartbeat's start", Bytes(beat.begin(), beat.begin() + 6), 0, 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(zelvo::countHeartbeatsAhead(k.ahead, k.skipOwed), k.heartbeats) << k.name;
}

TEST(HeartbeatAnswers, ALookAnswersOnlyTheHeartbeatsNoEarlierLookAnswered) {
    // Carried from look to look: each look sees the unread bytes again, so only what exceeds this
    // tally is new. Seeing 2, 2 and then 5 gives 2, 0 and 3 to answer.
    std::size_t answered = 0;
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(2, answered), 2u);
    EXPECT_EQ(answered, 2u);
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(2, answered), 0u);
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(5, answered), 3u);
    // The cut took some of them meanwhile (it counts `answered` down): fewer seen is nothing new.
    answered = 4;
    // One seen against 4 answered must give 0, not an unsigned wrap to a huge count, and the tally
    // is not lowered to what was seen.
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(1, answered), 0u);
    EXPECT_EQ(answered, 4u);
}

TEST(HeartbeatAnswers, AConnectionWhoseReadsPauseIsWatchedAheadHeldOrNotAndNoMoreOftenThanTheLookInterval) {
    struct Case {
        const char* name;
        bool readsPaused, held, ending, closing;
        bool watched;
    };
    // Only paused reads make a connection watched, and ending or closing overrules them; held
    // changes nothing either way.
    const Case cases[] = {
        {"held, reads paused", true, true, false, false, true},
        {"reads paused, its frames run", true, false, false, false, true},
        {"held, reads on", false, true, false, false, false},
        {"ended: read no more", true, true, true, false, false},
        {"its peer is gone", true, true, false, true, false},
    };
    for (const Case& k : cases) {
        STcpClientContext c;
        c.readsPaused = k.readsPaused;
        c.held = k.held;
        c.ending = k.ending;
        c.closing = k.closing;
        EXPECT_EQ(zelvo::watchesAhead(c), k.watched) << k.name;
    }
    // Times are in nanoseconds. The wait is what is left of the interval since the last look: the
    // whole of it at once, 5 ms less after 5 ms, and 0 when it has passed.
    constexpr std::int64_t kLast = 5'000'000'000;
    EXPECT_EQ(zelvo::aheadLookWaitNs(kLast, kLast), zelvo::kAheadLookNs);
    EXPECT_EQ(zelvo::aheadLookWaitNs(kLast + 5'000'000, kLast), zelvo::kAheadLookNs - 5'000'000);
    EXPECT_EQ(zelvo::aheadLookWaitNs(kLast + zelvo::kAheadLookNs, kLast), 0);
    EXPECT_EQ(zelvo::aheadLookWaitNs(kLast, 0), 0) << "the first look";
}

TEST(HeartbeatAnswers, LooksOfEveryPausedConnectionTogetherCopyNoMoreThanTheBudget) {
    // Many paused connections, each with a full socket (512 KiB), each
    // looking as soon as its own spacing and the budget let it, for 5 s.
    constexpr std::int64_t kSecond = 1'000'000'000;
    constexpr std::size_t kFullSocket = 512 * 1024;
    for (std::size_t connections : {1u, 2u, 200u}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        zelvo::AheadLookBudget budget;
        // Zero stands for no look yet, so a connection's own spacing does not delay its first one.
        std::vector<std::int64_t> lastLook(connections, 0);
        std::vector<std::int64_t> looks(connections, 0);
        std::int64_t copied = 0;
        const std::int64_t start = 7 * kSecond;
        for (std::int64_t now = start; now < start + 5 * kSecond; now += 1'000'000) {
            // Lower indexes are tried first in each 1 ms step and may use up the budget, so with
            // several connections only the total copied is checked, not how the looks are shared
            // out.
            for (std::size_t i = 0; i < connections; ++i) {
                // Both limits must have run out, so the longer wait decides.
                const std::int64_t wait = std::max(zelvo::aheadLookWaitNs(now, lastLook[i]), budget.waitNs(now));
                if (wait > 0) continue;
                lastLook[i] = now;
                ++looks[i];
                budget.spend(now, kFullSocket);
                copied += kFullSocket;
            }
        }
        // A look may start while the budget is not yet overdrawn and then copy a whole socket,
        // hence one full socket on top of the burst and five seconds of the rate.
        EXPECT_LE(copied, zelvo::kAheadLookBurstBytes + 5 * zelvo::kAheadLookBytesPerSecond +
                              static_cast<std::int64_t>(kFullSocket));
        // One such connection keeps its spacing; many share the budget.
        if (connections == 1) EXPECT_GE(looks[0], 5 * kSecond / zelvo::kAheadLookNs - 1);
        // The lower bound shows that the budget is really used: a limiter that held the
        // connections back too long would pass the upper bound alone.
        if (connections > 1) EXPECT_GE(copied, 5 * zelvo::kAheadLookBytesPerSecond - static_cast<std::int64_t>(kFullSocket));
    }
    zelvo::AheadLookBudget budget;
    EXPECT_EQ(budget.waitNs(kSecond), 0) << "the first look";
    // A new budget holds a full burst. Spending that and a tenth of a second's rate leaves a debt
    // of that tenth, so the wait is about 100 ms, checked to within 1 ms.
    budget.spend(kSecond, zelvo::kAheadLookBurstBytes + zelvo::kAheadLookBytesPerSecond / 10);
    EXPECT_NEAR(static_cast<double>(budget.waitNs(kSecond)), kSecond / 10.0, 1e6) << "what it owes is paid back first";
    EXPECT_EQ(budget.waitNs(kSecond + kSecond / 10 + 1'000'000), 0);
    EXPECT_EQ(budget.waitNs(10 * kSecond), 0) << "after a quiet while";
}

}  // namespace heartbeat_answers_test
