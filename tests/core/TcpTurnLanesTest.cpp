// The lanes of the main loop's connection turns: asks go first, but only a
// run of them while work waits, and never ahead of nothing.
#include <gtest/gtest.h>

#include "core/TcpTurnLanes.h"

using zelvo::TcpTurnLanes;

TEST(TcpTurnLanes, AsksKeepTheirLaneWhileNoWorkWaitsAndMakeWayAfterARunOfThemWhileItDoes) {
    TcpTurnLanes lanes;
    bool askWork = false;
    // Any number of asking turns with no work waiting: each keeps its lane,
    // so a make that comes after them does not queue behind all of them.
    for (std::size_t i = 0; i < 5 * TcpTurnLanes::kAskTurnsBeforeWork; ++i) {
        ASSERT_TRUE(lanes.turnDue(true, askWork)) << i;
        lanes.turnEnds(askWork);
        ASSERT_TRUE(lanes.askMayRun()) << i;
    }
    EXPECT_FALSE(askWork);

    // Work comes: it takes the work lane and is counted.
    bool work = false;
    EXPECT_FALSE(lanes.turnDue(false, work));
    EXPECT_TRUE(work);
    EXPECT_EQ(lanes.workDue(), 1u);
    // A run of asking turns goes ahead of it; the next ask waits behind it,
    // whether given its lane before (it makes way) or after (work lane).
    for (std::size_t i = 0; i < TcpTurnLanes::kAskTurnsBeforeWork; ++i) {
        ASSERT_TRUE(lanes.turnDue(true, askWork)) << i;
        ASSERT_TRUE(lanes.askMayRun()) << i;
    }
    EXPECT_FALSE(lanes.askMayRun());
    EXPECT_FALSE(lanes.turnDue(true, askWork));
    EXPECT_FALSE(askWork) << "an ask counted as work";
    // The work's turn comes up: asks have their lane and their run again.
    lanes.turnEnds(work);
    EXPECT_FALSE(work);
    EXPECT_EQ(lanes.workDue(), 0u);
    EXPECT_TRUE(lanes.turnDue(true, askWork));
    EXPECT_TRUE(lanes.askMayRun());

    // A connection that goes with its work due leaves nothing counted, and
    // the asks' run goes on from where it stood.
    bool gone = false;
    lanes.turnDue(false, gone);
    for (std::size_t i = 0; i < TcpTurnLanes::kAskTurnsBeforeWork; ++i) ASSERT_TRUE(lanes.askMayRun()) << i;
    lanes.turnDropped(gone);
    EXPECT_FALSE(gone);
    EXPECT_EQ(lanes.workDue(), 0u);
    bool next = false;
    lanes.turnDue(false, next);
    for (std::size_t i = 0; i < TcpTurnLanes::kAskTurnsBeforeWork; ++i) ASSERT_TRUE(lanes.askMayRun()) << i;
    EXPECT_FALSE(lanes.askMayRun());
}
