/*
 * Keeps a table of capture threads by name and applies switch calls and board-change messages to
 * it. A thread is created by its enableCapture call and runs only after enable(true); removing it
 * from the table stops and joins it. Since enable(false) and removal join with m_mutex held, a
 * capture pass must not call a method here that takes that mutex, or both would wait forever.
 */
#include "monitor/MonitorDataCaptureManager.h"

#include "core/LogRateLimit.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/DeviceDataCaptureThread.h"
#include "monitor/MonitorLog.h"
#include "monitor/RecvDataCaptureThread.h"

namespace {

std::string boardChangeTopic() { return getMessageTopic(EMessageTopic_MonitorBoardChange); }

}  // namespace

MonitorDataCaptureManager::MonitorDataCaptureManager(MonitorManager* owner) : m_owner(owner) {
    SelfMessager::subscribe<MonitorMessage::tagMonitorBoardChange>(
        boardChangeTopic(),
        {1, 1, this, [this](MonitorMessage::tagMonitorBoardChange& message) { boardChangeMsg(message); }});
}

MonitorDataCaptureManager::~MonitorDataCaptureManager() {
    std::map<std::string, std::unique_ptr<IDataCaptureBase>> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The table is emptied under the lock but the threads are joined outside it, so a
        // board-change message arriving meanwhile finds no thread and returns instead of waiting.
        threads.swap(m_threads);
    }
    threads.clear();  // each destructor stops and joins its thread
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorBoardChange>(boardChangeTopic(), {1, 1, this, nullptr});
}

void MonitorDataCaptureManager::enable(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each stop waits for that thread's pass to end before the next thread is told to stop.
    // Starting a running thread does nothing.
    for (auto& [name, thread] : m_threads) {
        if (on)
            thread->startThread();
        else
            thread->stopThread();
    }
}

template <class Thread>
void MonitorDataCaptureManager::enableCapture(const char* name, bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_threads.find(name);
    if (on) {
        // An existing thread is left as it is, running or not. A new one created while monitoring
        // is on stays idle until the next enable(true).
        if (it == m_threads.end()) m_threads.emplace(name, std::make_unique<Thread>(this));
    } else if (it != m_threads.end()) {
        m_threads.erase(it);
    }
}

void MonitorDataCaptureManager::enableCaptureRecv(bool on) { enableCapture<RecvDataCaptureThread>(kRecvCaptureThread, on); }

void MonitorDataCaptureManager::enableCaptureDevice(bool on) {
    enableCapture<DeviceDataCaptureThread>(kDeviceCaptureThread, on);
}

void MonitorDataCaptureManager::enableCaptureBoard(bool) { std::lock_guard<std::mutex> lock(m_mutex); }

void MonitorDataCaptureManager::resetDetectBoardAgainFlag() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_threads.count(kRecvCaptureThread) == 0) return;
    MONITOR_LOG_LIMITED(spdlog::level::info, "MonitorDataCaptureManager::resetDetectBoardAgainFlag");
    RecvDataCaptureThread::setDetectBoardAgain(true);
}

void MonitorDataCaptureManager::boardChangeMsg(MonitorMessage::tagMonitorBoardChange message) {
    // Only bit 0 counts: 3 goes on, 2 is dropped.
    if ((message.boardChanged & 1) == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_threads.count(kRecvCaptureThread) == 0) return;
    monitor::monitorLog(spdlog::level::info, "MonitorDataCaptureManager::boardChangeMsg");
    RecvDataCaptureThread::setDetectBoardAgain(true);
}

void MonitorDataCaptureManager::MonitorInfoSetCustomRecvInfo(std::vector<SCustomRecvInfo> list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_threads.find(kRecvCaptureThread);
    if (it == m_threads.end()) return;
    ZELVO_LOG_LIMITED(spdlog::level::info, "MonitorDataCaptureManager::MonitorInfoSetCustomRecvInfo");
    // The cast holds because enableCaptureRecv is the only code that adds an entry under this
    // name.
    static_cast<RecvDataCaptureThread&>(*it->second).setCustomCaptureRecvInfo(std::move(list));
}

bool MonitorDataCaptureManager::hasCaptureThread(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads.count(name) != 0;
}

bool MonitorDataCaptureManager::isCaptureRunning(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_threads.find(name);
    // A thread that was created but not started gives false here while hasCaptureThread gives
    // true.
    return it != m_threads.end() && it->second->isRunning();
}
