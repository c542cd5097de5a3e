#pragma once
// The two lanes of the main loop's connection turns. A turn whose first frame
// only asks (a probe, a read) goes in the asking lane, ahead of the turns of
// work (commands that queue work for the device, milliseconds each). While
// work waits, at most kAskTurnsBeforeWork asking turns run in a row, counted
// from the moment work began to wait or a turn of work last came up. The
// asks after them are parked, in neither lane, until a turn of work comes up
// (or goes): then they go on in their lane, in the order they were parked.
// An ask never waits in the work lane, where the work that comes after it
// would queue behind it; with no work waiting asks keep their lane. The asks a
// connection sent right behind its own work (a probe behind a delete) go
// ahead of the other asking turns, once: its host waits for their answers,
// which only its own slow command kept out of the turn of its work.
// Turns of work given a lane (a host's address) take turns by lane: one turn
// of work of a lane is in the work lane at a time, the lane's others wait
// behind it, in order, and the next goes to the back of the work lane when
// it comes up. A host that connects anew for every command, hundreds of
// connections due at once, so takes one turn of work in each round of the
// other hosts', not hundreds ahead of a host's one setting.
// Bookkeeping only (the loop sets the priorities and runs the turns it is
// given back); the loop thread's only.
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <vector>

namespace zelvo {

class TcpTurnLanes {
public:
    static constexpr std::size_t kAskTurnsBeforeWork = 16;

    // Behind: a turn of work waiting behind its lane's turn in the work lane.
    enum class ELane { AskingFirst, Asking, Work, Parked, Behind };

    // A connection's turn becomes due, its first frame asking or not; `turn`
    // names it while it is parked. A turn of work is counted until it comes
    // up or its connection goes; `work` is the connection's mark of it.
    // `afterOwnWork`: the connection's turn of work has just run. `lane`:
    // whose turns of work it takes turns with (none: its own).
    ELane turnDue(void* turn, bool asks, bool& work, bool afterOwnWork = false, const void* lane = nullptr);
    // A turn of work comes up or its connection goes: it leaves its lane, and
    // the lane's next turn of work, if this one led it, is given back to go
    // to the back of the work lane (nullptr: none).
    void* leaveLane(void* turn);
    // The connection's turn comes up: its turn of work, if counted, is
    // counted no more, asks have their run of turns again, and the parked
    // asks go on now (given back, in the order they were parked).
    std::vector<void*> turnEnds(bool& work);
    // Its connection goes before the turn came up: it is parked no more; when
    // the last turn of work went with it, the parked asks go on (given back).
    std::vector<void*> turnDropped(void* turn, bool& work);
    // An asking turn is about to run: false when it must make way for the
    // work waiting; it is parked.
    bool askMayRun(void* turn);
    std::size_t workDue() const { return m_workDue; }
    std::size_t parked() const { return m_parked.size(); }

private:
    std::vector<void*> unpark();

    std::size_t m_asksInARow = 0;  // since work began to wait, or a turn of work came up
    std::size_t m_workDue = 0;     // turns due whose first frame queues work
    std::deque<void*> m_parked;    // asking turns that made way, oldest first
    // Turns of work given a lane, by lane, the one in the work lane first.
    std::unordered_map<const void*, std::deque<void*>> m_byLane;
    std::unordered_map<void*, const void*> m_laneOf;
};

}  // namespace zelvo
