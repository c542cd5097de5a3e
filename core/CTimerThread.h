#pragma once
// Base of the timer threads (the one-second housekeeping timer, the raw
// Ethernet output thread): its own thread runs a libevent loop and calls
// timerEvent with the id of every numbered timer that is due. The loop sleeps
// until the next timer is due (at least 100 µs apart), and not at all while
// no timer is enabled.
//
// Life cycle: the constructor prepares the event base; start() starts the
// thread. A derived class calls start() at the end of its constructor (never
// earlier: the thread calls virtual functions) and stop() first thing in its
// destructor, so that timerEvent is never called on a half-built or
// half-destroyed object. The timer operations may be called from any thread,
// also from within timerEvent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct event;
struct event_base;

// One numbered timer; times are microseconds since the thread's start time.
struct _tagSTimerItem {
    int32_t id = 0;
    int64_t interval = 0;  // microseconds (64-bit: long periods do not overflow)
    bool enabled = true;
    int64_t lastFireTime = 0;
};

class CTimerThread {
public:
    explicit CTimerThread(std::string name = "CTimerThread");
    virtual ~CTimerThread();
    CTimerThread(const CTimerThread&) = delete;
    CTimerThread& operator=(const CTimerThread&) = delete;

    // Starts the thread once; later calls do nothing.
    void start();
    // Breaks the loop and joins the thread; idempotent.
    void stop();

    // Adds an enabled timer whose period starts now; returns its id. Ids are
    // unique in the process, from 1001 upward.
    int32_t startTimer(int64_t intervalMs);
    // New interval, a full period from now, enabled again; unknown ids are ignored.
    void restartTimer(int32_t timerId, int64_t intervalMs);
    // Keeps the timer but stops it firing; unknown ids are ignored.
    void disableTimer(int32_t timerId);
    // Removes the timer; always returns 0.
    int killTimer(int32_t timerId);

    const std::string& getName() const { return m_name; }

protected:
    // Runs first on the thread: names it.
    virtual void preRun();
    // The thread body: runs the loop until stop().
    virtual void timerRun();
    // Called on the timer thread, without the lock, for each due timer in
    // ascending id within one check.
    virtual void timerEvent(int32_t timerId) = 0;

    // Microseconds since the start time.
    int64_t nowUs() const;

private:
    void initEventBase();
    static void checkTimersCallback(intptr_t fd, short what, void* arg);
    void checkTimers();
    // Arms the tick for the next due timer; caller holds m_mutex.
    void scheduleLocked(int64_t now);
    // Makes the loop look at the table at once (from any thread).
    void wakeLoop();
    void freeEventBaseLocked();

    std::mutex m_mutex;  // the timer table and the event base's teardown
    std::thread m_thread;
    event* m_tick = nullptr;
    event* m_wake = nullptr;
    event_base* m_base = nullptr;
    std::map<int32_t, std::shared_ptr<_tagSTimerItem>> m_timers;
    std::chrono::steady_clock::time_point m_startTime;
    std::string m_name;
    std::atomic<bool> m_stopRequested{false};
    bool m_started = false;
};
