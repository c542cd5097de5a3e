#include "core/TcpTurnLanes.h"

#include <algorithm>

namespace zelvo {

TcpTurnLanes::ELane TcpTurnLanes::turnDue(void* turn, bool asks, bool& work, bool afterOwnWork) {
    if (asks) {
        // An ask that finds the run of asks used up waits for the work, not
        // in the work lane: work that comes later would land behind it.
        if (m_workDue == 0 || m_asksInARow < kAskTurnsBeforeWork)
            return afterOwnWork ? ELane::AskingFirst : ELane::Asking;
        m_parked.push_back(turn);
        return ELane::Parked;
    }
    if (!work) {
        // Asking turns count from the moment work waits.
        if (m_workDue++ == 0) m_asksInARow = 0;
        work = true;
    }
    return ELane::Work;
}

std::vector<void*> TcpTurnLanes::turnEnds(bool& work) {
    if (!work) return {};
    work = false;
    --m_workDue;
    m_asksInARow = 0;
    return unpark();
}

std::vector<void*> TcpTurnLanes::turnDropped(void* turn, bool& work) {
    m_parked.erase(std::remove(m_parked.begin(), m_parked.end(), turn), m_parked.end());
    if (!work) return {};
    work = false;
    --m_workDue;
    // The asks waited for work that is gone.
    return m_workDue == 0 ? unpark() : std::vector<void*>{};
}

bool TcpTurnLanes::askMayRun(void* turn) {
    if (m_workDue == 0) return true;
    // Given its lane before the asking turns ahead of it ran out.
    if (m_asksInARow >= kAskTurnsBeforeWork) {
        m_parked.push_back(turn);
        return false;
    }
    ++m_asksInARow;
    return true;
}

std::vector<void*> TcpTurnLanes::unpark() {
    std::vector<void*> turns(m_parked.begin(), m_parked.end());
    m_parked.clear();
    return turns;
}

}  // namespace zelvo
