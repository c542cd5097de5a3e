#pragma once
// A fixed set of threads that run queued tasks first in, first out. Threads
// without a task block on the condition variable. Destruction stops the pool:
// tasks queued before still run, then every thread is joined. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool {
public:
    explicit ThreadPool(size_t threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues one task. Throws std::runtime_error("enqueue on stopped
    // ThreadPool") once the pool is stopping.
    template <class F>
    auto enqueue(F&& task) -> std::future<std::invoke_result_t<F>> {
        using Result = std::invoke_result_t<F>;
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(task));
        std::future<Result> result = packaged->get_future();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) throw std::runtime_error("enqueue on stopped ThreadPool");
            m_tasks.emplace_back([packaged] { (*packaged)(); });
        }
        m_cond.notify_one();
        return result;
    }

    size_t threadCount() const { return m_workers.size(); }

    // Waits until no task is queued or running; false after `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    void workerLoop();

    std::vector<std::thread> m_workers;
    std::deque<std::function<void()>> m_tasks;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::condition_variable m_idle;
    size_t m_running = 0;  // tasks taken and not yet ended
    bool m_stop = false;
};
