// The lanes of the main loop's connection turns: asks go first, but only a
// run of them while work waits, and never ahead of nothing; an ask that
// makes way waits for the work it made way for, not in the work lane.
#include <gtest/gtest.h>

#include <deque>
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

TEST(TcpTurnLanes, AnAddresssTurnsOfWorkTakeOneTurnOfTheWorkLaneAtATime) {
    // The loop's work lane is first in, first out: a host that connects anew
    // for each command, with hundreds of connections due, puts one of them in
    // it at a time, so another host's one setting waits for a turn of each
    // address, not for every connection of theirs.
    TcpTurnLanes lanes;
    const char loudAddress = 0, quietAddress = 0;
    std::vector<Turn> loud(200);
    Turn quiet;
    std::deque<void*> workLane;
    for (Turn& t : loud) {
        const ELane lane = lanes.turnDue(&t, false, t.work, false, &loudAddress);
        if (lane == ELane::Work) workLane.push_back(&t);
        else ASSERT_EQ(lane, ELane::Behind);
        EXPECT_TRUE(t.work) << "a turn behind its address's is work waiting all the same";
    }
    EXPECT_EQ(workLane.size(), 1u);
    EXPECT_EQ(lanes.workDue(), loud.size());
    ASSERT_EQ(lanes.turnDue(&quiet, false, quiet.work, false, &quietAddress), ELane::Work);
    workLane.push_back(&quiet);

    // The turns come up in the lane's order; each loud one gives the next
    // of its address, which goes to the back.
    std::size_t loudBefore = 0;
    for (;;) {
        void* turn = workLane.front();
        workLane.pop_front();
        lanes.turnEnds(static_cast<Turn*>(turn)->work);
        if (void* next = lanes.leaveLane(turn)) workLane.push_back(next);
        if (turn == &quiet) break;
        ++loudBefore;
    }
    EXPECT_EQ(loudBefore, 1u);
    EXPECT_EQ(workLane.size(), 1u) << "the loud address still has one turn in the lane";

    // A connection that goes from the middle of its address's turns frees
    // nothing; the one in the lane going lets the next in.
    void* inLane = workLane.front();
    Turn& middle = loud[100];
    ASSERT_NE(static_cast<void*>(&middle), inLane);
    lanes.turnDropped(&middle, middle.work);
    EXPECT_EQ(lanes.leaveLane(&middle), nullptr);
    lanes.turnDropped(inLane, static_cast<Turn*>(inLane)->work);
    void* next = lanes.leaveLane(inLane);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, static_cast<void*>(&middle));
    EXPECT_EQ(lanes.turnDue(next, false, static_cast<Turn*>(next)->work, false, &loudAddress), ELane::Work)
        << "given back as the one in the lane";

    // Turns without an address are each their own, as before; an ask never
    // waits behind its address's work.
    Turn a, b, ask;
    EXPECT_EQ(lanes.turnDue(&a, false, a.work), ELane::Work);
    EXPECT_EQ(lanes.turnDue(&b, false, b.work), ELane::Work);
    EXPECT_EQ(lanes.leaveLane(&a), nullptr);
    EXPECT_NE(lanes.turnDue(&ask, true, ask.work, false, &loudAddress), ELane::Behind);
}
