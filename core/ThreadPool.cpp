/*
 * Workers share one task queue under m_mutex: each sleeps on m_cond, runs its task outside the
 * lock, then signals m_idle so that waitIdle() tests again.
 */
#include "core/ThreadPool.h"

ThreadPool::ThreadPool(size_t threadCount) {
    m_workers.reserve(threadCount);
    for (size_t i = 0; i < threadCount; ++i) m_workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    for (auto& worker : m_workers) {
        if (worker.joinable()) worker.join();
    }
}

void ThreadPool::workerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_stop && m_tasks.empty()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Counted under the same lock as the pop, so waitIdle() cannot see an empty queue
            // while a taken task is still uncounted.
            ++m_running;
        }
        task();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_running;
        }
        m_idle.notify_all();
    }
}

bool ThreadPool::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [this] { return m_tasks.empty() && m_running == 0; });
}
