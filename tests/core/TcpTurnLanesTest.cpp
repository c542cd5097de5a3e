// The lanes of the main loop's connection turns: asks go first, but only a
// run of them while work waits, and never ahead of nothing; an ask that
// makes way waits for the work it made way for, not in the work lane.
#include <gtest/gtest.h>

#include <vector>

#include "core/TcpTurnLanes.h"

using zelvo::TcpTurnLanes;
using ELane = TcpTurnLanes::ELane;

namespace {

// A connection's turn as the loop keeps it.
struct Turn {
    bool work = false;
};

}  // namespace

TEST(TcpTurnLanes, AsksKeepTheirLaneWhileNoWorkWaitsAndMakeWayAfterARunOfThemWhileItDoes) {
    TcpTurnLanes lanes;
    Turn ask;
    // Any number of asking turns with no work waiting: each keeps its lane,
    // so a make that comes after them does not queue behind all of them.
    for (std::size_t i = 0; i < 5 * TcpTurnLanes::kAskTurnsBeforeWork; ++i) {
        ASSERT_EQ(lanes.turnDue(&ask, true, ask.work), ELane::Asking) << i;
        EXPECT_TRUE(lanes.turnEnds(ask.work).empty());
        ASSERT_TRUE(lanes.askMayRun(&ask)) << i;
    }
    EXPECT_FALSE(ask.work);

    // Work comes: it takes the work lane and is counted.
    Turn work;
    EXPECT_EQ(lanes.turnDue(&work, false, work.work), ELane::Work);
    EXPECT_TRUE(work.work);
    EXPECT_EQ(lanes.workDue(), 1u);
    // A run of asking turns goes ahead of it; the next asks wait for it,
    // whether given their lane before (they make way) or after (parked).
    Turn late;  // due before the run of asks ran out
    ASSERT_EQ(lanes.turnDue(&late, true, late.work), ELane::Asking);
    std::vector<Turn> asks(TcpTurnLanes::kAskTurnsBeforeWork);
    for (std::size_t i = 0; i < TcpTurnLanes::kAskTurnsBeforeWork; ++i) {
        ASSERT_EQ(lanes.turnDue(&asks[i], true, asks[i].work), ELane::Asking) << i;
        ASSERT_TRUE(lanes.askMayRun(&asks[i])) << i;
    }
    EXPECT_FALSE(lanes.askMayRun(&late));
    Turn later;
    EXPECT_EQ(lanes.turnDue(&later, true, later.work), ELane::Parked);
    EXPECT_FALSE(later.work) << "an ask counted as work";
    EXPECT_EQ(lanes.parked(), 2u);
    // The work's turn comes up: the parked asks go on, in the order they
    // were parked, and asks have their lane and their run again.
    EXPECT_EQ(lanes.turnEnds(work.work), (std::vector<void*>{&late, &later}));
    EXPECT_FALSE(work.work);
    EXPECT_EQ(lanes.workDue(), 0u);
    EXPECT_EQ(lanes.parked(), 0u);
    EXPECT_TRUE(lanes.askMayRun(&late));
    EXPECT_EQ(lanes.turnDue(&ask, true, ask.work), ELane::Asking);
}

TEST(TcpTurnLanes, AParkedAskWhoseConnectionGoesIsForgottenAndTheLastWorkGoingFreesTheRest) {
    TcpTurnLanes lanes;
    Turn first, second;
    ASSERT_EQ(lanes.turnDue(&first, false, first.work), ELane::Work);
    ASSERT_EQ(lanes.turnDue(&second, false, second.work), ELane::Work);
    std::vector<Turn> asks(TcpTurnLanes::kAskTurnsBeforeWork + 3);
    for (Turn& ask : asks) ASSERT_EQ(lanes.turnDue(&ask, true, ask.work), ELane::Asking);
    std::size_t ran = 0;
    for (Turn& ask : asks) ran += lanes.askMayRun(&ask) ? 1 : 0;
    ASSERT_EQ(ran, TcpTurnLanes::kAskTurnsBeforeWork);
    ASSERT_EQ(lanes.parked(), 3u);
    Turn& gone = asks[TcpTurnLanes::kAskTurnsBeforeWork + 1];
    EXPECT_TRUE(lanes.turnDropped(&gone, gone.work).empty());
    EXPECT_EQ(lanes.parked(), 2u);
    // One connection with work goes: the other's work still waits, and so
    // do the asks; the last goes: they go on.
    EXPECT_TRUE(lanes.turnDropped(&first, first.work).empty());
    EXPECT_EQ(lanes.workDue(), 1u);
    EXPECT_EQ(lanes.turnDropped(&second, second.work),
              (std::vector<void*>{&asks[TcpTurnLanes::kAskTurnsBeforeWork], &asks[TcpTurnLanes::kAskTurnsBeforeWork + 2]}));
    EXPECT_EQ(lanes.workDue(), 0u);
    EXPECT_FALSE(first.work || second.work);
}

TEST(TcpTurnLanes, TheAsksRightBehindAConnectionsOwnWorkGoFirstUnlessTheRunOfAsksIsUsedUp) {
    TcpTurnLanes lanes;
    Turn worker;
    ASSERT_EQ(lanes.turnDue(&worker, false, worker.work), ELane::Work);
    EXPECT_TRUE(lanes.turnEnds(worker.work).empty());
    // Its probe behind the delete that ran: ahead of the other asks, and
    // an asking turn like any other (never counted as work).
    EXPECT_EQ(lanes.turnDue(&worker, true, worker.work, true), ELane::AskingFirst);
    EXPECT_FALSE(worker.work);
    EXPECT_TRUE(lanes.askMayRun(&worker));
    Turn flood;
    EXPECT_EQ(lanes.turnDue(&flood, true, flood.work), ELane::Asking) << "only after its own work";

    // Another connection's work waits and the run of asks is used up: the
    // worker's asks make way too.
    Turn other;
    ASSERT_EQ(lanes.turnDue(&other, false, other.work), ELane::Work);
    std::vector<Turn> asks(TcpTurnLanes::kAskTurnsBeforeWork);
    for (Turn& ask : asks) {
        ASSERT_EQ(lanes.turnDue(&ask, true, ask.work), ELane::Asking);
        ASSERT_TRUE(lanes.askMayRun(&ask));
    }
    EXPECT_EQ(lanes.turnDue(&worker, true, worker.work, true), ELane::Parked);
    EXPECT_EQ(lanes.turnEnds(other.work), (std::vector<void*>{&worker}));
}
