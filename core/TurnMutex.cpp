/*
 * Hands out numbered tickets under a short-lived inner mutex; a thread owns the lock once
 * m_serving reaches its ticket, and m_depth counts its nested locks.
 */
#include "core/TurnMutex.h"

namespace zelvo {

void TurnMutex::lock() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto me = std::this_thread::get_id();
    if (m_depth > 0 && m_owner == me) {
        ++m_depth;
        return;
    }
    const std::uint64_t ticket = m_nextTicket++;
    m_turn.wait(lock, [&] { return m_serving == ticket && m_depth == 0; });
    m_owner = me;
    m_depth = 1;
}

bool TurnMutex::try_lock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto me = std::this_thread::get_id();
    if (m_depth > 0 && m_owner == me) {
        ++m_depth;
        return true;
    }
    // Free and nobody waiting: its own ticket is served at once.
    if (m_depth > 0 || m_serving != m_nextTicket) return false;
    ++m_nextTicket;
    m_owner = me;
    m_depth = 1;
    return true;
}

void TurnMutex::unlock() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_depth > 0) return;
        m_owner = {};
        ++m_serving;
    }
    // Only one ticket can pass the wait, so all must wake: notify_one could wake the wrong thread
    // and leave the next owner asleep.
    m_turn.notify_all();
}

std::uint64_t TurnMutex::waiting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tickets 5 and 2 while held: 5 - 2 - 1 = 2 waiting.
    return m_nextTicket - m_serving - (m_depth > 0 ? 1 : 0);
}

}  // namespace zelvo
