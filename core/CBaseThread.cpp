/*
 * Runs one body in a loop on its own thread, steered by a running flag and a pause flag. The
 * methods here change both under the mutex and then notify, so a loop about to block cannot miss
 * the change. A pause or stop takes hold between passes, once the body has returned.
 */
#include "core/CBaseThread.h"

#include <spdlog/spdlog.h>

#include "core/ThreadUtils.h"

CBaseThread::CBaseThread(Body body, void* bodyArgument, std::string name)
    : m_body(std::move(body)), m_bodyArgument(bodyArgument), m_name(std::move(name)) {}

CBaseThread::~CBaseThread() { stop(); }

void CBaseThread::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = true;
    m_pause = false;
    m_wakeup.notify_all();
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] { threadLoop(); });
}

// The handle is moved out under the lock and joined after its release: the loop needs the same
// mutex to leave its wait, so joining inside would deadlock.
void CBaseThread::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        m_wakeup.notify_all();
        // A body that stops its own thread must not join itself.
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
}

void CBaseThread::setPause(bool pause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pause = pause;
    m_wakeup.notify_all();
}

bool CBaseThread::isStarted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable();
}

void CBaseThread::preRun() {
    spdlog::info("CBaseThread preRun running: {} pause: {}", m_running.load(), m_pause.load());
    zelvo::setThreadName(m_name);
}

// The predicate looks at m_running alone, so a pause change does not end the wait early.
bool CBaseThread::waitWhileRunning(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wakeup.wait_for(lock, duration, [this] { return !m_running; });
}

void CBaseThread::threadLoop() {
    preRun();
    while (m_running) {
        if (!m_body || m_pause) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wakeup.wait(lock, [this] { return !m_running || (m_body && !m_pause); });
            continue;
        }
        // An exception leaving the thread function would end the process through std::terminate.
        try {
            m_body(m_bodyArgument);
        } catch (const std::exception& e) {
            spdlog::error("{}: body failed: {}", m_name, e.what());
        } catch (...) {
            spdlog::error("{}: body failed", m_name);
        }
    }
}
