#pragma once
// The monitoring manager of the application object. It keeps the capture
// switches and the delayed restart of receiving-card capture; data capture,
// analysis, storage and the metrics are added by the monitoring subsystem.
// Thread-safe.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "monitor/IMonitorManager.h"

class MonitorManager : public IMonitorManager {
public:
    MonitorManager();
    ~MonitorManager() override;

    void getHttpGetApis(HttpApiMap& apis) override;
    void getHttpPostApis(HttpApiMap& apis) override;
    void monitorSwitchFun(const MonitorMessage::tagMonitorSwitch& value) override;
    void delayStart(int delayMs) override;

    bool isMonitorEnabled() const { return m_monitorSwitch; }
    bool isRcvCaptureEnabled() const { return m_rcvCapture; }
    bool isDeviceCaptureEnabled() const { return m_deviceCapture; }
    bool isBoardCaptureEnabled() const { return m_boardCapture; }

private:
    void stopDelayedStart();

    std::atomic<bool> m_monitorSwitch{false};
    std::atomic<bool> m_rcvCapture{false};
    std::atomic<bool> m_deviceCapture{false};
    std::atomic<bool> m_boardCapture{false};

    std::mutex m_delayMutex;  // the delayed-start thread and its cancel signal
    std::condition_variable m_delayCancel;
    bool m_delayCancelled = false;
    std::thread m_delayThread;
};

// A new manager; destroyMonitorManager deletes it (null is ignored).
MonitorManager* createMonitorManager();
void destroyMonitorManager(MonitorManager* manager);
