/*
 * Fires numbered periodic timers from one libevent thread. Two events share one callback: a
 * one-shot tick armed for the earliest due timer, and a wake that the timer operations and stop()
 * activate. Each pass collects the due ids and re-arms the tick under m_mutex, then calls
 * timerEvent with the lock released, so a handler may itself use the timer operations. Those
 * change the table under the same lock, then wake the loop to compute a new tick. A stop travels
 * the same way, as a flag plus a wake, and the thread frees the event base when its loop ends.
 */
#include "core/CTimerThread.h"

#include <event2/event.h>
#include <spdlog/spdlog.h>

#include "core/LibeventThreads.h"
#include "core/ThreadUtils.h"

namespace {

// Shared by every timer thread of the process; ids are never reused.
std::atomic<int32_t> g_nextTimerId{1001};

constexpr int64_t kMinTickUs = 100;

}  // namespace

CTimerThread::CTimerThread(std::string name) : m_startTime(std::chrono::steady_clock::now()), m_name(std::move(name)) {
    initEventBase();
}

CTimerThread::~CTimerThread() {
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Frees the base of a thread that was never started; after a normal run timerRun has already
    // done it and this call finds only null pointers.
    freeEventBaseLocked();
    m_timers.clear();
}

void CTimerThread::initEventBase() {
    // Has to come before event_base_new: libevent gives a base its locks only if threading was
    // enabled by then, and wakeLoop activates events from other threads.
    zelvo::enableLibeventThreads();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_base) {
        m_base = event_base_new();
        if (!m_base) {
            spdlog::error("{} event_base_new error", m_name);
            return;
        }
    }
    auto callback = [](evutil_socket_t fd, short what, void* arg) { checkTimersCallback(fd, what, arg); };
    if (!m_tick) {
        m_tick = event_new(m_base, -1, 0, callback, this);
        if (!m_tick) spdlog::error("{} event_new error", m_name);
    }
    // Activated by other threads (and by stop) to make the loop look at the
    // table at once; kept apart from the tick so re-arming never drops a wake.
    if (!m_wake) {
        m_wake = event_new(m_base, -1, 0, callback, this);
        if (!m_wake) spdlog::error("{} event_new error", m_name);
    }
}

void CTimerThread::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started) return;
    m_started = true;
    m_thread = std::thread([this] { timerRun(); });
}

void CTimerThread::stop() {
    // Set before the wake: the other way round, the callback could run, see no stop and go back to
    // sleep.
    m_stopRequested = true;
    wakeLoop();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moved out and joined without the lock, because timerRun takes m_mutex on its way out. A
        // stop() called from within timerEvent cannot join its own thread and leaves that to a
        // later call from another one.
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
}

void CTimerThread::preRun() { zelvo::setThreadName(m_name); }

void CTimerThread::timerRun() {
    preRun();
    event_base* base = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        base = m_base;
        if (base) scheduleLocked(nowUs());
    }
    if (!base) return;
    spdlog::debug("{}/{} enter loop", m_name, "timerRun");
    // A stop requested before the loop began is seen by the tick callback,
    // which stop() activated: libevent clears a loop break made earlier.
    if (!m_stopRequested) event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
    std::lock_guard<std::mutex> lock(m_mutex);
    spdlog::debug("{}/{} exit loop", m_name, "timerRun");
    freeEventBaseLocked();
}

void CTimerThread::freeEventBaseLocked() {
    if (m_tick) {
        event_free(m_tick);
        m_tick = nullptr;
    }
    if (m_wake) {
        event_free(m_wake);
        m_wake = nullptr;
    }
    if (m_base) {
        event_base_free(m_base);
        m_base = nullptr;
    }
}

int64_t CTimerThread::nowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_startTime)
        .count();
}

void CTimerThread::wakeLoop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_wake) event_active(m_wake, EV_TIMEOUT, 1);
}

void CTimerThread::checkTimersCallback(intptr_t, short, void* arg) { static_cast<CTimerThread*>(arg)->checkTimers(); }

void CTimerThread::checkTimers() {
    if (m_stopRequested) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_base) event_base_loopbreak(m_base);
        return;
    }
    std::vector<int32_t> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t now = nowUs();
        for (auto& [id, item] : m_timers) {
            if (!item->enabled) continue;
            // Compared unsigned: a negative interval turns into a huge number and does not fire,
            // in step with scheduleLocked, which skips it.
            if (static_cast<uint64_t>(now - item->lastFireTime) >= static_cast<uint64_t>(item->interval)) {
                // The next period counts from this check, so missed periods are not made up: a 1 s
                // timer due at 5.0 s but checked at 7.3 s fires once and is due again at 8.3 s.
                item->lastFireTime = nowUs();
                due.push_back(id);
            }
        }
        scheduleLocked(nowUs());
    }
    // An id collected above is still delivered when an earlier handler of the same pass has killed
    // or disabled it.
    for (int32_t id : due) {
        if (m_stopRequested) break;
        timerEvent(id);
    }
}

void CTimerThread::scheduleLocked(int64_t now) {
    if (!m_tick) return;
    bool any = false;
    int64_t wait = 0;
    for (const auto& [id, item] : m_timers) {
        if (!item->enabled || item->interval < 0) continue;
        int64_t left = item->lastFireTime + item->interval - now;
        if (!any || left < wait) wait = left;
        any = true;
    }
    if (!any) {
        // Nothing to fire: sleep until a timer operation wakes the loop.
        event_del(m_tick);
        return;
    }
    // An overdue timer gives a negative wait, raised here to 100 µs. A wait of 1500000 µs becomes
    // 1 s and 500000 µs in the timeval.
    if (wait < kMinTickUs) wait = kMinTickUs;
    timeval tv{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
    event_add(m_tick, &tv);
}

int32_t CTimerThread::startTimer(int64_t intervalMs) {
    auto item = std::make_shared<_tagSTimerItem>();
    item->id = g_nextTimerId.fetch_add(1);
    item->interval = intervalMs * 1000;
    item->enabled = true;
    item->lastFireTime = nowUs();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timers[item->id] = item;
    }
    wakeLoop();
    spdlog::debug("{}/{} timerId {}", m_name, "startTimer", item->id);
    return item->id;
}

void CTimerThread::restartTimer(int32_t timerId, int64_t intervalMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_timers.find(timerId);
        if (it == m_timers.end()) return;
        it->second->interval = intervalMs * 1000;
        it->second->lastFireTime = nowUs();
        it->second->enabled = true;
    }
    wakeLoop();
}

void CTimerThread::disableTimer(int32_t timerId) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_timers.find(timerId);
        if (it == m_timers.end()) return;
        it->second->enabled = false;
    }
    wakeLoop();
}

int CTimerThread::killTimer(int32_t timerId) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_timers.find(timerId);
        if (it != m_timers.end()) {
            m_timers.erase(it);
            found = true;
            spdlog::debug("{}/{} {} timerId {}", m_name, "killTimer", m_timers.size(), timerId);
        }
    }
    if (found) {
        wakeLoop();
    } else {
        spdlog::debug("{}/{} timerId {} not found", m_name, "killTimer", timerId);
    }
    return 0;
}
