#pragma once
// The root of monitoring, owned by the application object. It owns the five
// sub-managers (capture, handing, storage, network interface, analysis),
// applies the monitoring switch (which capture threads run, whether analysis
// runs) and restarts receiving-card capture a while after other code used the
// receiving-card link (delayStart). The HTTP API objects of the network
// interface come from the web side, through the maker handed to the
// constructor; without one the manager serves no routes.
//
// Thread-safe: monitorSwitchFun and delayStart may come from any thread (the
// main loop, pool threads, the receiving-card file thread, the bus thread);
// one switch mutex serialises them. The delayed-start thread takes only the
// delay mutex, never the switch mutex, so a switch can join it.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/IMonitorHttpApi.h"
#include "monitor/IMonitorManager.h"

class MonitorDataCaptureManager;
class MonitorDataHandingManager;
class MonitorDataStorageManager;
class MonitorNetworkInterface;
class MonitorDataAnlyzeManager;

class MonitorManager : public IMonitorManager {
public:
    explicit MonitorManager(MonitorHttpApiMaker makeHttpApis = nullptr);
    ~MonitorManager() override;
    MonitorManager(const MonitorManager&) = delete;
    MonitorManager& operator=(const MonitorManager&) = delete;

    void getHttpGetApis(HttpApiMap& apis) override;
    void getHttpPostApis(HttpApiMap& apis) override;
    void monitorSwitchFun(const MonitorMessage::tagMonitorSwitch& value) override;
    void delayStart(int delayMs) override;

    MonitorDataCaptureManager* getCaptureManager() const { return m_captureManager; }
    MonitorDataHandingManager* getHandingManager() const { return m_handingManager; }
    MonitorDataStorageManager* getStorageManager() const { return m_storageManager; }
    MonitorDataAnlyzeManager* getAnalyzeManager() const { return m_analyzeManager; }
    MonitorNetworkInterface* getNetworkInterface() const { return m_networkInterface; }
    // Whether a delayed start waits (or is firing).
    bool isDelayedStartPending() const { return m_delayRunning; }

private:
    // Ends a waiting delayed start (it does not fire) and joins its thread.
    void stopDelayThread();
    void runDelayStart(int delayMs);

    MonitorDataCaptureManager* m_captureManager = nullptr;
    MonitorDataHandingManager* m_handingManager = nullptr;
    MonitorDataStorageManager* m_storageManager = nullptr;
    MonitorNetworkInterface* m_networkInterface = nullptr;
    MonitorDataAnlyzeManager* m_analyzeManager = nullptr;
    uint8_t m_switchFlag = 0;

    std::unique_ptr<std::thread> m_delayThread;
    std::mutex m_delayMutex;  // the stop flag; held by the delayed start while it waits and fires
    std::condition_variable m_delayCond;
    bool m_delayStop = false;
    std::atomic<bool> m_delayRunning{false};

    MonitorMessage::tagMonitorSwitch m_lastSwitch;
    std::vector<SCustomRecvInfo> m_customRecvInfo;  // what the delayed start hands on
    std::mutex m_switchMutex;  // serialises monitorSwitchFun and delayStart
};

// A new manager with the HTTP API objects `makeHttpApis` makes;
// destroyMonitorManager deletes it (null is ignored).
MonitorManager* createMonitorManager(MonitorHttpApiMaker makeHttpApis);
void destroyMonitorManager(MonitorManager* manager);
