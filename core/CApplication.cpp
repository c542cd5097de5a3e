#include "core/CApplication.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/CFrameDispatcher.h"
#include "core/CLogManager.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CLoadPresetSceneEvent.h"
#include "fpga/COutputManager.h"
#include "fpga/OutputLinks.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "monitor/MonitorManager.h"
#include "upgrade/CUpgradeFileManager.h"
#include "upgrade/CUpgradeManager.h"
#include "web/CommManager.h"

namespace {
std::atomic<bool> g_created{false};

// The stop mark and the waits it ends. Never destroyed: jobs may wait until
// the process is gone.
struct StopMark {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    uint64_t requests = 0;  // stops asked so far
};
StopMark& stopMark() {
    static StopMark* mark = new StopMark;
    return *mark;
}

// The metrics listener's port: 9080, or ZELVO_METRICS_PORT where several
// services share one PC (a test run), since each would wait for 9080.
int metricsPortSetting() {
    constexpr int kDefault = CPrometheusUpdateParamThread::kMetricsPort;
    const char* setting = std::getenv("ZELVO_METRICS_PORT");
    if (!setting || !*setting) return kDefault;
    char* end = nullptr;
    const long port = std::strtol(setting, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) {
        spdlog::warn("ZELVO_METRICS_PORT \"{}\" is not a port; metrics on {}", setting, kDefault);
        return kDefault;
    }
    return static_cast<int>(port);
}
}  // namespace

CApplication::CApplication() {
    // The logging registry is made before the members (which log from their
    // threads) so that it is destroyed after them at exit.
    spdlog::default_logger();
    // Likewise the device model: the managers' threads and jobs use it until
    // they have ended.
    // The model holds the upgrade file manager; it makes it with this.
    setUpgradeFileManagerMaker(&CUpgradeFileManager::make);
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulator::getInstance();
    }
    m_frameDispatcher = new CFrameDispatcher();
    m_upgradeManager = new CUpgradeManager();
    m_workerManager = new CWorkerManager();
    CLoadPresetSceneWorker::registerWorker();
    m_outputManager = new COutputManager();
    // The output path asks the upgrade manager whether a running upgrade
    // keeps frames off the front-panel and power-board links.
    OutputLinks::setOutputRestrictedQuery([upgrades = m_upgradeManager] { return upgrades->isOutputRestricted(); });
    m_threadManager = new CThreadManager(metricsPortSetting());
    m_logManager = new CLogManager();
    m_monitorManager = createMonitorManager();
    m_commManager = createCommManager();
    g_created = true;
}

void CApplication::stopWork() {
    requestServiceStop();
    // The service threads stop first so that none of them posts a job to the
    // pool while it shuts down; their objects stay until the pool has ended,
    // because running jobs still reach them.
    if (m_threadManager) m_threadManager->stopAllThreads();
    // The web API's handlers belong to the monitor manager, which goes
    // before the communication manager: no request may still be served then.
    if (m_commManager) m_commManager->httpServerThread().stop();
    delete m_workerManager;
    m_workerManager = nullptr;
}

CApplication::~CApplication() {
    g_created = false;
    stopWork();
    delete m_threadManager;
    m_threadManager = nullptr;
    OutputLinks::setOutputRestrictedQuery(nullptr);
    delete m_upgradeManager;
    m_upgradeManager = nullptr;
    delete m_outputManager;
    m_outputManager = nullptr;
    delete m_frameDispatcher;
    m_frameDispatcher = nullptr;
    delete m_logManager;
    m_logManager = nullptr;
    destroyMonitorManager(m_monitorManager);
    m_monitorManager = nullptr;
    destroyCommManager(m_commManager);
    m_commManager = nullptr;
}

IMonitorManager* CApplication::getMonitorManager() const { return m_monitorManager; }

CApplication& getApplication() {
    // The constructor raises the created flag once; a call during teardown
    // must not raise it again.
    static CApplication application;
    return application;
}

bool isApplicationCreated() { return g_created; }

void requestServiceStop() {
    StopMark& mark = stopMark();
    {
        std::lock_guard<std::mutex> lock(mark.mutex);
        mark.stopping = true;
        ++mark.requests;
    }
    mark.changed.notify_all();
}

void clearServiceStop() {
    StopMark& mark = stopMark();
    std::lock_guard<std::mutex> lock(mark.mutex);
    mark.stopping = false;
}

bool isServiceStopping() {
    StopMark& mark = stopMark();
    std::lock_guard<std::mutex> lock(mark.mutex);
    return mark.stopping;
}

uint64_t serviceStopRequests() {
    StopMark& mark = stopMark();
    std::lock_guard<std::mutex> lock(mark.mutex);
    return mark.requests;
}

bool waitUnlessStopping(std::chrono::milliseconds time, uint64_t stopsSeen) {
    StopMark& mark = stopMark();
    std::unique_lock<std::mutex> lock(mark.mutex);
    return !mark.changed.wait_for(lock, time, [&] { return mark.stopping || mark.requests != stopsSeen; });
}

bool waitUnlessStopping(std::chrono::milliseconds time) { return waitUnlessStopping(time, serviceStopRequests()); }

CFrameDispatcher* getFrameDispatcher() { return getApplication().getFrameDispatcher(); }
CUpgradeManager* getUpgradeManager() { return getApplication().getUpgradeManager(); }
CWorkerManager* getWorkerManager() { return getApplication().getWorkerManager(); }
COutputManager* getOutputManager() { return getApplication().getOutputManager(); }
CThreadManager* getThreadManager() { return getApplication().getThreadManager(); }
IMonitorManager* getMonitorManager() { return getApplication().getMonitorManager(); }
CommManager* getCommManager() { return getApplication().getCommManager(); }
