#include "core/TcpTurnLanes.h"

#include <algorithm>

namespace zelvo {

TcpTurnLanes::ELane TcpTurnLanes::turnDue(void* turn, bool asks, bool& work, bool afterOwnWork, const void* lane) {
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
    if (!lane) return ELane::Work;
    const auto [at, added] = m_laneOf.try_emplace(turn, lane);
    std::deque<void*>& turns = m_byLane[at->second];
    if (added) turns.push_back(turn);
    return turns.front() == turn ? ELane::Work : ELane::Behind;
}

void* TcpTurnLanes::leaveLane(void* turn) {
    const auto at = m_laneOf.find(turn);
    if (at == m_laneOf.end()) return nullptr;
    const auto lane = m_byLane.find(at->second);
    m_laneOf.erase(at);
    std::deque<void*>& turns = lane->second;
    const bool led = turns.front() == turn;
    turns.erase(std::find(turns.begin(), turns.end(), turn));
    if (turns.empty()) {
        m_byLane.erase(lane);
        return nullptr;
    }
    return led ? turns.front() : nullptr;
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
