#pragma once
// Base of the long-lived loop threads (save, backup, active upload, cyclic
// preset): the thread calls its body again and again while it runs. While it
// is paused, or has no body, it blocks until resumed or stopped, so an idle
// thread costs nothing. The body's own waits set the pace; a body that waits
// should use waitWhileRunning so that stop() is not held up by its sleep.
//
// A derived class whose body uses the derived members calls stop() first thing
// in its destructor: the base destructor runs after those members are gone.
// start/stop/setPause may be called from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class CBaseThread {
public:
    using Body = std::function<void(void*)>;

    CBaseThread(Body body, void* bodyArgument, std::string name = "CBaseThread");
    virtual ~CBaseThread();
    CBaseThread(const CBaseThread&) = delete;
    CBaseThread& operator=(const CBaseThread&) = delete;

    // Starts the thread (once per object; later calls only clear the pause).
    void start();
    // Ends the loop after the current pass and joins the thread.
    void stop();
    void setPause(bool pause);

    bool isRunning() const { return m_running; }
    bool isPaused() const { return m_pause; }
    bool isStarted() const;
    const std::string& getName() const { return m_name; }

protected:
    // Runs first on the new thread: logs the flags and names the thread.
    virtual void preRun();

    // Sleeps up to `duration`; returns early (false) as soon as the thread is
    // told to stop. True when the full time passed while running.
    bool waitWhileRunning(std::chrono::milliseconds duration);

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_pause{false};
    Body m_body;
    void* m_bodyArgument = nullptr;

private:
    void threadLoop();
    void wake();

    std::thread m_thread;
    std::string m_name;
    mutable std::mutex m_mutex;  // guards m_thread and the wake-up signal
    std::condition_variable m_wakeup;
};
