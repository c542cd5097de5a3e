#include "monitor/IDataCaptureBase.h"

#include "core/ThreadUtils.h"
#include "monitor/MonitorLog.h"

IDataCaptureBase::IDataCaptureBase(MonitorDataCaptureManager* owner, std::string name)
    : m_name(std::move(name)), m_owner(owner) {}

IDataCaptureBase::~IDataCaptureBase() {
    // The derived destructor normally stopped the thread already.
    if (m_thread) stopThread();
}

void IDataCaptureBase::startThread() {
    if (m_running) return;
    // A thread that ended by itself has not been joined yet.
    if (m_thread && m_thread->joinable()) m_thread->join();
    m_running = true;
    m_thread = std::make_unique<std::thread>(&IDataCaptureBase::threadMain, this);
}

void IDataCaptureBase::stopThread() {
    {
        // Under the stop mutex, so a pass about to wait cannot miss the stop.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_running = false;
    }
    m_stopCond.notify_all();
    // A host's working mode stops and starts the threads as often as it
    // likes: a line a second for each thread.
    static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: threads may stop during exit
    monitor::monitorLogLimited(limits->of(m_name), spdlog::level::info, "stopThread!!!");
    if (m_thread && m_thread->joinable()) m_thread->join();
    m_thread.reset();
}

void IDataCaptureBase::threadMain() {
    zelvo::setThreadName(m_name);
    onThreadStart();
    while (m_running) captureLoop();
}

void IDataCaptureBase::waitNextPass(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    const auto deadline = std::chrono::steady_clock::now() + period;
    m_stopCond.wait_until(lock, deadline, [this] { return !m_running; });
}
