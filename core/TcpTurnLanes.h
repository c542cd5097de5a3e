#pragma once
// The two lanes of the main loop's connection turns. A turn whose first frame
// only asks (a probe, a read) goes in the asking lane, ahead of the turns of
// work (commands that queue work for the device, milliseconds each). While
// work waits, at most kAskTurnsBeforeWork asking turns run in a row, counted
// from the moment work began to wait; the asks after them wait their place
// behind the work. With no work waiting asks keep their lane, so work that
// comes later never lands behind a flood of them.
// Bookkeeping only (the loop sets the priorities); the loop thread's only.
#include <cstddef>

namespace zelvo {

class TcpTurnLanes {
public:
    static constexpr std::size_t kAskTurnsBeforeWork = 16;

    // A connection's turn becomes due, its first frame asking or not. A turn
    // of work is counted until it comes up or its connection goes; `work` is
    // the connection's mark of it. True: the asking lane.
    bool turnDue(bool asks, bool& work);
    // The connection's turn comes up: its turn of work, if counted, is
    // counted no more, and asks have their run of turns again.
    void turnEnds(bool& work);
    // Its connection goes before the turn came up.
    void turnDropped(bool& work);
    // An asking turn is about to run: false when it must make way for the
    // work waiting (the caller makes it due again, in the work lane).
    bool askMayRun();
    std::size_t workDue() const { return m_workDue; }

private:
    std::size_t m_asksInARow = 0;  // since work began to wait
    std::size_t m_workDue = 0;     // turns due whose first frame queues work
};

}  // namespace zelvo
