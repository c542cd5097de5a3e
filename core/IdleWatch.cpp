/*
 * A single timer on the watch's thread serves all arm() calls: each arm records itself and may
 * bring the timer forward, and timerEvent() runs the look, then restarts or disables the timer.
 * The timer, m_due and the arm count change under m_mutex.
 */
#include "core/IdleWatch.h"

#include <algorithm>
#include <utility>

namespace zelvo {

IdleWatch::IdleWatch(std::string name, Look look) : CTimerThread(std::move(name)), m_look(std::move(look)) { start(); }

IdleWatch::~IdleWatch() { stop(); }

void IdleWatch::arm(std::chrono::milliseconds within) {
    within = std::max(within, std::chrono::milliseconds(1));
    const auto due = std::chrono::steady_clock::now() + within;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_arms;
    // Kept even when the due time stays, since timerEvent() falls back on it for an arm made
    // during a look.
    m_within = within;
    // With a look due in 5 s, arm(10 s) leaves the timer alone and arm(2 s) restarts it.
    if (m_armed && due >= m_due) return;
    m_armed = true;
    m_due = due;
    if (m_timerId)
        restartTimer(m_timerId, within.count());
    else
        m_timerId = startTimer(within.count());
}

void IdleWatch::timerEvent(int32_t timerId) {
    uint64_t armsSeen = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (timerId != m_timerId) return;
        armsSeen = m_arms;
    }
    const std::chrono::milliseconds next = m_look();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (next.count() > 0) {
        restartTimer(m_timerId, next.count());
        m_due = std::chrono::steady_clock::now() + next;
    } else if (m_arms != armsSeen) {
        // Armed while the look ran: what was opened may not have been seen.
        restartTimer(m_timerId, m_within.count());
        m_due = std::chrono::steady_clock::now() + m_within;
    } else {
        disableTimer(m_timerId);
        m_armed = false;
    }
}

}  // namespace zelvo
