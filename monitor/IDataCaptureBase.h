#pragma once
// Base of the monitoring capture threads: a worker thread that runs one
// capture pass after another until it is stopped. A pass ends with a timed
// wait on the stop condition, so the thread blocks between passes and a stop
// ends the wait at once.
//
// startThread/stopThread are called by the capture manager under its mutex
// (or from the destructor), never from two threads at once. A derived class
// calls stopThread first in its destructor, so no pass runs on a half
// destroyed object.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class MonitorDataCaptureManager;

class IDataCaptureBase {
public:
    IDataCaptureBase(MonitorDataCaptureManager* owner, std::string name);
    virtual ~IDataCaptureBase();
    IDataCaptureBase(const IDataCaptureBase&) = delete;
    IDataCaptureBase& operator=(const IDataCaptureBase&) = delete;

    // Starts the thread unless it runs.
    void startThread();
    // Clears the running flag, wakes a waiting pass, logs "stopThread!!!" and
    // joins the thread once it finished its pass. The object may be started
    // again.
    void stopThread();
    bool isRunning() const { return m_running; }
    const std::string& getName() const { return m_name; }

protected:
    virtual void onThreadStart() {}
    // One pass, ending with its wait (waitNextPass).
    virtual void captureLoop() = 0;

    // Blocks up to `period` while the thread runs; a stop ends it at once.
    void waitNextPass(std::chrono::milliseconds period);
    MonitorDataCaptureManager* owner() const { return m_owner; }

private:
    void threadMain();

    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool> m_running{false};
    std::string m_name;
    std::condition_variable m_stopCond;
    std::mutex m_stopMutex;
    MonitorDataCaptureManager* m_owner;
};
