#include "monitor/MonitorManager.h"

#include <chrono>
#include <system_error>

#include "core/LogRateLimit.h"
#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "core/ThreadUtils.h"
#include "monitor/MonitorDataAnlyzeManager.h"
#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorDataHandingManager.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorLog.h"
#include "monitor/MonitorNetworkInterface.h"

namespace {

std::string switchTopic() { return getMessageTopic(EMessageTopic_MonitorSwitch); }

template <class T>
void deleteMember(T*& member) {
    delete member;
    member = nullptr;
}

}  // namespace

MonitorManager::MonitorManager(MonitorHttpApiMaker makeHttpApis) {
    m_captureManager = new MonitorDataCaptureManager(this);
    m_handingManager = new MonitorDataHandingManager(this);
    m_storageManager = new MonitorDataStorageManager(this);
    m_analyzeManager = new MonitorDataAnlyzeManager(this);
    m_networkInterface = new MonitorNetworkInterface(this, makeHttpApis);
    SelfMessager::subscribe<MonitorMessage::tagMonitorSwitch>(
        switchTopic(),
        {1, 1, this, [this](MonitorMessage::tagMonitorSwitch& value) { monitorSwitchFun(value); }});
}

MonitorManager::~MonitorManager() {
    // No switch record may arrive from the bus while the members go.
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorSwitch>(switchTopic(), {1, 1, this, nullptr});
    {
        std::lock_guard<std::mutex> lock(m_switchMutex);
        stopDelayThread();
    }
    // The threads go first: capture hands its readings to the others, and
    // the analysis pass reads the storage.
    deleteMember(m_analyzeManager);
    deleteMember(m_captureManager);
    deleteMember(m_handingManager);
    deleteMember(m_storageManager);
    deleteMember(m_networkInterface);
}

void MonitorManager::getHttpGetApis(HttpApiMap& apis) {
    if (m_networkInterface) m_networkInterface->getHttpGetApis(apis);
}

void MonitorManager::getHttpPostApis(HttpApiMap& apis) {
    if (m_networkInterface) m_networkInterface->getHttpPostApis(apis);
}

void MonitorManager::monitorSwitchFun(const MonitorMessage::tagMonitorSwitch& value) {
    std::lock_guard<std::mutex> lock(m_switchMutex);
    // A host may switch as often as it sets the working mode: a line a
    // second for a switch on, and one for a switch off.
    static auto* limits = new zelvo::KeyedLogRateLimit();  // never destroyed: switches may come during exit
    zelvo::logLimited(limits->of(value.switchFlag ? "on" : "off"), spdlog::level::info,
                      "{} switch flag: {} enableCaptureRecv: {} enableCaptureDevice: {} enableCaputreBoard: {}",
                      "monitorSwitchFun", static_cast<int>(value.switchFlag), static_cast<int>(value.enableCaptureRecv),
                      static_cast<int>(value.enableCaptureDevice), static_cast<int>(value.enableCaputreBoard));
    if (value.switchFlag == 0 && m_delayRunning) stopDelayThread();
    if (m_captureManager) {
        if (value.switchFlag == 0) m_captureManager->resetDetectBoardAgainFlag();
        m_captureManager->enableCaptureRecv(value.enableCaptureRecv != 0);
        m_captureManager->MonitorInfoSetCustomRecvInfo(value.customRecvInfo);
        m_captureManager->enableCaptureDevice(value.enableCaptureDevice != 0);
        m_captureManager->enableCaptureBoard(value.enableCaputreBoard != 0);
        m_captureManager->enable(value.switchFlag != 0);
    }
    if (m_analyzeManager) m_analyzeManager->enable(value.switchFlag != 0);
    m_switchFlag = value.switchFlag;
    m_lastSwitch = value;
    // A delayed start still waiting after a switch-on reads the list when it fires.
    std::lock_guard<std::mutex> delayLock(m_delayMutex);
    m_customRecvInfo = value.customRecvInfo;
}

void MonitorManager::delayStart(int delayMs) {
    std::lock_guard<std::mutex> lock(m_switchMutex);
    if (!m_captureManager || m_lastSwitch.switchFlag == 0 || m_lastSwitch.enableCaptureRecv == 0) return;
    // A pending delayed start is replaced: the delay counts from this call. One
    // that has fired already is joined, or its thread object could not go.
    if (m_delayThread) stopDelayThread();
    m_captureManager->enableCaptureRecv(false);
    {
        std::lock_guard<std::mutex> delayLock(m_delayMutex);
        m_delayStop = false;
    }
    m_delayRunning = true;
    try {
        m_delayThread = std::make_unique<std::thread>(&MonitorManager::runDelayStart, this, delayMs);
    } catch (const std::system_error& e) {
        m_delayRunning = false;
        monitor::monitorLog(spdlog::level::err, "%s thread not started: %s", "delayStart", e.what());
    }
}

void MonitorManager::stopDelayThread() {
    {
        std::lock_guard<std::mutex> lock(m_delayMutex);
        m_delayStop = true;
    }
    m_delayCond.notify_all();
    if (m_delayThread && m_delayThread->joinable()) m_delayThread->join();
    m_delayThread.reset();
}

void MonitorManager::runDelayStart(int delayMs) {
    zelvo::setThreadName("MonitorDelay");
    {
        std::unique_lock<std::mutex> lock(m_delayMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        const bool stopped = m_delayCond.wait_until(lock, deadline, [this] { return m_delayStop; });
        if (!stopped && m_captureManager) {
            m_captureManager->enableCaptureRecv(true);
            m_captureManager->MonitorInfoSetCustomRecvInfo(m_customRecvInfo);
            m_captureManager->enable(true);
        }
    }
    m_delayRunning = false;
}

MonitorManager* createMonitorManager(MonitorHttpApiMaker makeHttpApis) { return new MonitorManager(makeHttpApis); }

void destroyMonitorManager(MonitorManager* manager) { delete manager; }
