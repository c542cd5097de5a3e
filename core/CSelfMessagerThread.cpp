/*
 * Runs queued tasks one at a time on a single thread: post appends under the mutex and wakes
 * threadLoop, which takes from the front.
 */
#include "core/CSelfMessagerThread.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>

#include "core/LogRateLimit.h"
#include "core/ThreadUtils.h"

namespace {
// Constant-initialised and trivially destroyed, so it can still be read during exit, after the
// static instance is gone.
std::atomic<bool> g_destroyed{false};
}

CSelfMessagerThread* CSelfMessagerThread::getInstance() {
    if (g_destroyed) return nullptr;
    static CSelfMessagerThread instance;
    return g_destroyed ? nullptr : &instance;
}

void CSelfMessagerThread::postDelivery(Task task) {
    if (CSelfMessagerThread* thread = getInstance()) thread->post(std::move(task));
}

CSelfMessagerThread::CSelfMessagerThread() { m_thread = std::thread([this] { threadLoop(); }); }

CSelfMessagerThread::~CSelfMessagerThread() {
    // Set before the join, so that a late postDelivery finds no instance and drops its task.
    g_destroyed = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void CSelfMessagerThread::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_cond.notify_one();
}

void CSelfMessagerThread::threadLoop() {
    zelvo::setThreadName("CSelfMessagerThread");
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;  // what is still queued at exit is dropped
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // The lock is released by now, so a task may itself post without deadlock. An exception
        // leaving the thread function would terminate the process, hence both handlers.
        try {
            task();
        } catch (const std::exception& e) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: delivery failed: {}", __func__, e.what());
        } catch (...) {
            ZELVO_LOG_LIMITED(spdlog::level::err, "{}: delivery failed", __func__);
        }
    }
}
