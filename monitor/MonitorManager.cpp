#include "monitor/MonitorManager.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "core/ThreadUtils.h"

MonitorManager::MonitorManager() = default;

MonitorManager::~MonitorManager() { stopDelayedStart(); }

void MonitorManager::getHttpGetApis(HttpApiMap& apis) {}

void MonitorManager::getHttpPostApis(HttpApiMap& apis) {}

void MonitorManager::monitorSwitchFun(const MonitorMessage::tagMonitorSwitch& value) {
    m_monitorSwitch = value.monitorSwitch != 0;
    m_rcvCapture = value.rcvCaptureSwitch != 0;
    m_deviceCapture = value.deviceCaptureSwitch != 0;
    m_boardCapture = value.boardCaptureSwitch != 0;
    spdlog::info("{}: monitorSwitch = {}, rcvCaptureSwitch = {}, deviceCaptureSwitch = {}, boardCaptureSwitch = {}, "
                 "list size = {}",
                 __func__, value.monitorSwitch, value.rcvCaptureSwitch, value.deviceCaptureSwitch,
                 value.boardCaptureSwitch, value.list.size());
}

void MonitorManager::stopDelayedStart() {
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(m_delayMutex);
        m_delayCancelled = true;
        m_delayCancel.notify_all();
        old = std::move(m_delayThread);
    }
    if (old.joinable()) old.join();
}

void MonitorManager::delayStart(int delayMs) {
    if (!m_monitorSwitch || !m_rcvCapture) return;
    stopDelayedStart();
    m_rcvCapture = false;
    std::lock_guard<std::mutex> lock(m_delayMutex);
    m_delayCancelled = false;
    m_delayThread = std::thread([this, delayMs] {
        zelvo::setThreadName("MonitorDelay");
        std::unique_lock<std::mutex> wait(m_delayMutex);
        if (!m_delayCancel.wait_for(wait, std::chrono::milliseconds(delayMs), [this] { return m_delayCancelled; })) {
            m_rcvCapture = true;
        }
    });
}

MonitorManager* createMonitorManager() { return new MonitorManager(); }

void destroyMonitorManager(MonitorManager* manager) { delete manager; }
