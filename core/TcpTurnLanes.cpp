#include "core/TcpTurnLanes.h"

namespace zelvo {

bool TcpTurnLanes::turnDue(bool asks, bool& work) {
    // Asks lose their lane only while work waits behind them: taken from it
    // with nothing waiting, they would queue where work comes next.
    const bool askingLane = asks && (m_workDue == 0 || m_asksInARow < kAskTurnsBeforeWork);
    if (!asks && !work) {
        // Asking turns count from the moment work waits.
        if (m_workDue++ == 0) m_asksInARow = 0;
        work = true;
    }
    return askingLane;
}

void TcpTurnLanes::turnEnds(bool& work) {
    if (!work) return;
    work = false;
    --m_workDue;
    m_asksInARow = 0;
}

void TcpTurnLanes::turnDropped(bool& work) {
    if (!work) return;
    work = false;
    --m_workDue;
}

bool TcpTurnLanes::askMayRun() {
    if (m_workDue == 0) return true;
    // Given its lane before the asking turns ahead of it ran out.
    if (m_asksInARow >= kAskTurnsBeforeWork) return false;
    ++m_asksInARow;
    return true;
}

}  // namespace zelvo
