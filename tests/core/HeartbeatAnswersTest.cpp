// Heartbeat answers, and the heartbeats a host sent past a paused buffer.
#include <gtest/gtest.h>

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
    zelvo::appendHeartbeatAnswers(out, 3);
    ASSERT_EQ(out.size(), 1u + 3 * 8);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Bytes(out.begin() + 1 + 8 * i, out.begin() + 9 + 8 * i),
                  Bytes({0x99, 0x99, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
}

TEST(HeartbeatAnswers, OnlyHeartbeatsTheCutWouldReachAreCountedAhead) {
    const Bytes beat = heartbeat();
    // A heartbeat's bytes inside a frame are the frame's.
    Bytes carrying = frame(40);
    std::copy(beat.begin(), beat.end(), carrying.begin() + 16);
    struct Case {
        const char* name;
        Bytes ahead;
        std::size_t skipOwed;
        std::size_t heartbeats;
    };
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
    std::size_t answered = 0;
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(2, answered), 2u);
    EXPECT_EQ(answered, 2u);
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(2, answered), 0u);
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(5, answered), 3u);
    // The cut took some of them meanwhile (it counts `answered` down): fewer seen is nothing new.
    answered = 4;
    EXPECT_EQ(zelvo::freshHeartbeatsAhead(1, answered), 0u);
    EXPECT_EQ(answered, 4u);
}

TEST(HeartbeatAnswers, AConnectionWhoseReadsPauseIsWatchedAheadHeldOrNotAndNoMoreOftenThanTheLookInterval) {
    struct Case {
        const char* name;
        bool readsPaused, held, ending, closing;
        bool watched;
    };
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
    constexpr std::int64_t kLast = 5'000'000'000;
    EXPECT_EQ(zelvo::aheadLookWaitNs(kLast, kLast), zelvo::kAheadLookNs);
    EXPECT_EQ(zelvo::aheadLookWaitNs(kLast + 5'000'000, kLast), zelvo::kAheadLookNs - 5'000'000);
    EXPECT_EQ(zelvo::aheadLookWaitNs(kLast + zelvo::kAheadLookNs, kLast), 0);
    EXPECT_EQ(zelvo::aheadLookWaitNs(kLast, 0), 0) << "the first look";
}

}  // namespace heartbeat_answers_test
