/*
 * Merges requests to trim the heap into one release on a background thread. A request stamps the
 * time and sets a pending flag; the thread wakes, sleeps until the latest stamp is m_quiet old,
 * then releases with its lock let go. noteOutputWork() only stores a new stamp and wakes nobody:
 * the thread reads it when its current wait ends.
 */
#include "core/MemoryRelease.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/ThreadUtils.h"

namespace zelvo {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> g_lastWork{0};

void trimHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

class Releaser {
public:
    void request() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The check and the start are both under the lock, so only one thread is ever created.
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        m_pending = true;
        m_cond.notify_all();
    }

    void setForTesting(std::function<void()> release, std::chrono::milliseconds quiet) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_release = std::move(release);
        m_quiet = quiet;
        m_cond.notify_all();
    }

private:
    void run() {
        setThreadName("MemoryRelease");
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cond.wait(lock, [this] { return m_pending; });
            // Wait out the job: until the link has sent no frame for the quiet period.
            for (;;) {
                const Clock::time_point due =
                    Clock::time_point(Clock::duration(g_lastWork.load(std::memory_order_relaxed))) + m_quiet;
                // With a quiet time of 1000 ms, a request at 0 and a frame at 800, the thread
                // wakes at 1000, finds the due time moved to 1800 and waits again.
                if (Clock::now() >= due) break;
                m_cond.wait_until(lock, due);
            }
            // Cleared before the release runs, so a request made during it starts another round.
            m_pending = false;
            // Copied under the lock, since setForTesting() may replace m_release while the copy
            // runs.
            std::function<void()> release = m_release;
            lock.unlock();
            if (release) {
                release();
            } else {
                trimHeap();
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_pending = false;
    std::chrono::milliseconds m_quiet = kQuietPeriod;
    std::function<void()> m_release;
    std::thread m_thread;
};

Releaser& releaser() {
    // Never destroyed: threads that outlive main (the save thread, pool jobs)
    // may still ask during exit; its thread blocks until the process ends.
    static Releaser* instance = new Releaser();
    return *instance;
}

}  // namespace

void releaseFreedMemory() {
    noteOutputWork();
    releaser().request();
}

void noteOutputWork() { g_lastWork.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

void setMemoryReleaseForTesting(std::function<void()> release, std::chrono::milliseconds quiet) {
    releaser().setForTesting(std::move(release), quiet);
}

}  // namespace zelvo
