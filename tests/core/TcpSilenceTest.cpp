// When a host connection counts as quiet: a piece left unfinished goes stale
// only while the host owes its rest, and the heartbeat timer times out only a
// connection that waits for nothing of ours.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/TcpSilence.h"

// A namespace of its own: the unity build joins every file of the folder.
namespace tcp_silence_test {

using zelvo::ETcpStaleStep;

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kNow = 1'000'000 * kMs;

// A connection whose receive buffer holds `cutEnd` bytes of whole frames and
// `writePos - cutEnd` of the next piece, last heard `quietMs` before kNow.
STcpClientContext connection(std::size_t cutEnd, std::size_t writePos, std::int64_t quietMs = 0) {
    STcpClientContext c;
    c.cutEnd = cutEnd;
    c.writePos = writePos;
    c.heartbeat = std::make_unique<STcpHeartbeatTimer>();
    c.heartbeat->interval = 10;
    c.heartbeat->lastActiveNs = kNow - quietMs * kMs;
    return c;
}

}  // namespace

TEST(TcpSilence, OnlyAPieceTheHostOwesTheRestOfGoesStale) {
    struct Case {
        const char* name;
        std::function<void(STcpClientContext&)> set;
        std::size_t cutEnd, writePos;
        bool owesRest;  // the stale timer runs
        ETcpStaleStep step;
    };
    const auto none = [](STcpClientContext&) {};
    const auto paused = [](STcpClientContext& c) { c.readsPaused = true; };
    const auto ended = [](STcpClientContext& c) { c.ending = true; };
    const auto gone = [](STcpClientContext& c) { c.closing = true; };
    const Case cases[] = {
        {"nothing read", none, 0, 0, false, ETcpStaleStep::Nothing},
        {"only whole frames wait", none, 32, 32, false, ETcpStaleStep::Nothing},
        {"the start of a piece", none, 0, 5, true, ETcpStaleStep::Look},
        {"a piece behind whole frames", none, 32, 40, true, ETcpStaleStep::Look},
        {"reads pause: the piece waits for us", paused, 0, 5, false, ETcpStaleStep::Nothing},
        {"ended: its end is looked at", ended, 0, 5, true, ETcpStaleStep::CheckEnd},
        {"ended with nothing left", ended, 0, 0, false, ETcpStaleStep::CheckEnd},
        {"its peer is gone", gone, 0, 5, true, ETcpStaleStep::Nothing},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        STcpClientContext c = connection(k.cutEnd, k.writePos);
        k.set(c);
        EXPECT_EQ(zelvo::staleStep(c), k.step);
        EXPECT_EQ(zelvo::waitsForRestOfPiece(c), k.owesRest);
    }
}

TEST(TcpSilence, AConnectionTimesOutOnlyWhenSilentForItsIntervalAndWaitingForNothingOfOurs) {
    struct Case {
        const char* name;
        std::function<void(STcpClientContext&)> set;
        std::int64_t quietMs;
        bool timedOut;
        std::int64_t afterMs;  // when not timed out
    };
    const auto none = [](STcpClientContext&) {};
    const Case cases[] = {
        {"heard just now", none, 0, false, 10'000},
        {"quiet for 4 s: the rest of its interval", none, 4'000, false, 6'000},
        {"quiet a moment short of its interval", none, 9'999, false, 1},
        {"quiet for its interval", none, 10'000, true, 0},
        {"quiet for a minute", none, 60'000, true, 0},
        {"held", [](STcpClientContext& c) { c.held = true; }, 60'000, false, -50'000},
        {"a turn due", [](STcpClientContext& c) { c.turnDue = true; }, 60'000, false, -50'000},
        {"frames wait", [](STcpClientContext& c) { c.cutEnd = 16; c.writePos = 16; }, 60'000, false, -50'000},
        {"reads pause", [](STcpClientContext& c) { c.readsPaused = true; }, 60'000, false, -50'000},
        {"only a piece's start: that is its own silence", [](STcpClientContext& c) { c.writePos = 5; }, 60'000,
         true, 0},
        // Its timer fires late when the loop was away and could not hear it:
        // a moment more, then it is judged as ever.
        {"quiet for its interval, the timer a moment late",
         [](STcpClientContext& c) { c.heartbeat->dueNs = kNow - 400 * kMs; }, 10'000, true, 0},
        {"quiet past its interval while the loop was away",
         [](STcpClientContext& c) { c.heartbeat->dueNs = kNow - 2'000 * kMs; }, 12'000, false,
         zelvo::kTcpStaleAfterNs / kMs},
        // A loop late at every look gives that moment once for each silence.
        {"late again in a silence already given its moment",
         [](STcpClientContext& c) {
             c.heartbeat->dueNs = kNow - 2'000 * kMs;
             c.heartbeat->gracedLastNs = c.heartbeat->lastActiveNs;
         },
         13'000, true, 0},
        {"late again after it spoke since its moment",
         [](STcpClientContext& c) {
             c.heartbeat->dueNs = kNow - 2'000 * kMs;
             c.heartbeat->gracedLastNs = c.heartbeat->lastActiveNs - 30'000 * kMs;
         },
         12'000, false, zelvo::kTcpStaleAfterNs / kMs},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        STcpClientContext c = connection(0, 0, k.quietMs);
        k.set(c);
        const zelvo::STcpSilenceStep step = zelvo::heartbeatStep(c, kNow);
        EXPECT_EQ(step.timedOut, k.timedOut);
        EXPECT_EQ(step.touch, zelvo::waitsForUs(c));
        if (!k.timedOut) EXPECT_EQ(step.afterNs, k.afterMs * kMs);
        EXPECT_EQ(step.lastNs, kNow - k.quietMs * kMs);
    }
}

TEST(TcpSilence, WorkOfItsCommandsStillWaitingForTheDeviceKeepsAHostFromTimingOut) {
    STcpClientContext c = connection(0, 0);
    c.heartbeat->lastActiveNs = 0;  // its last word long before the work was done
    c.sender = zelvo::BacklogSender::forConnection(0x7F0000F2);
    zelvo::BacklogCharge charge;
    {
        zelvo::ScopedBacklogSender scope(c.sender);
        charge = zelvo::chargeBacklog(zelvo::EBacklog::QuickFiles, 1024);
    }
    EXPECT_TRUE(zelvo::waitsForUs(c));
    EXPECT_FALSE(zelvo::heartbeatStep(c, kNow).timedOut);

    // Its silence counts from when that work was done, not from its last word.
    charge.release();
    EXPECT_FALSE(zelvo::waitsForUs(c));
    const std::int64_t done = c.sender->lastWorkDoneNs();
    ASSERT_GT(done, 0);
    const zelvo::STcpSilenceStep step = zelvo::heartbeatStep(c, done + 3'000 * kMs);
    EXPECT_FALSE(step.timedOut);
    EXPECT_EQ(step.lastNs, done);
    EXPECT_EQ(step.afterNs, 7'000 * kMs);
    EXPECT_TRUE(zelvo::heartbeatStep(c, done + 10'000 * kMs).timedOut);
}

}  // namespace tcp_silence_test
