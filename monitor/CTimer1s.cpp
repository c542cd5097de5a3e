#include "monitor/CTimer1s.h"

#include <mutex>

CTimer1s* CTimer1s::getInstance() {
    static CTimer1s instance;
    return &instance;
}

CTimer1s::CTimer1s() : CTimerThread("CTimer1s") { CTimerThread::start(); }

CTimer1s::~CTimer1s() { stop(); }

void CTimer1s::start(int64_t intervalMs) {
    static std::mutex startMutex;  // two starts at once must not make two timers
    std::lock_guard<std::mutex> lock(startMutex);
    if (const int32_t id = m_timerId.load()) {
        restartTimer(id, intervalMs);
    } else {
        m_timerId = startTimer(intervalMs);
    }
}

void CTimer1s::timerEvent(int32_t timerId) {
    if (timerId != m_timerId.load()) return;
    ++m_ticks;
}
