#include "service/CApplication.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

#include "core/CConfigure.h"
#include "core/CFrameDispatcher.h"
#include "core/CLogManager.h"
#include "core/CThreadManager.h"
#include "core/CWorkerManager.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CLoadPresetSceneEvent.h"
#include "fpga/COutputManager.h"
#include "core/OutputLinks.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "monitor/MonitorManager.h"
#include "platform/ChildProcesses.h"
#include "upgrade/CUpgradeFileManager.h"
#include "upgrade/CUpgradeManager.h"
#include "web/CommManager.h"
#include "web/MonitorHttpApis.h"

int portSetting(const char* name, int fallback, int lowest) {
    const char* setting = std::getenv(name);
    if (!setting || !*setting) return fallback;
    char* end = nullptr;
    const long port = std::strtol(setting, &end, 10);
    if (*end != '\0' || port < lowest || port > 65535) {
        spdlog::warn("{} \"{}\" is not a port; {} is used", name, setting, fallback);
        return fallback;
    }
    return static_cast<int>(port);
}

namespace {

// The metrics listener's port: 9080, or ZELVO_METRICS_PORT where several
// services share one PC (a test run), since each would wait for 9080; 0
// takes one the kernel picks (the log names it).
int metricsPortSetting() { return portSetting("ZELVO_METRICS_PORT", CPrometheusUpdateParamThread::kMetricsPort, 0); }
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
    // Programs a killed run started (and their children) end now; those of
    // this run are listed from here on.
    const std::string childRecord = CConfigure().getChildRecordPath();
    if (const int ended = platform::endLeftoverChildren(childRecord); ended != 0)
        spdlog::warn("ended {} programs left running by the last run", ended);
    platform::setChildRecordFile(childRecord);
    CUpgradeManager::completeInterruptedInstalls();
    m_upgradeManager = new CUpgradeManager();
    m_workerManager = new CWorkerManager();
    CLoadPresetSceneWorker::registerWorker();
    m_outputManager = new COutputManager();
    // The output path asks the upgrade manager whether a running upgrade
    // keeps frames off the front-panel and power-board links.
    OutputLinks::setOutputRestrictedQuery([upgrades = m_upgradeManager] { return upgrades->isOutputRestricted(); });
    m_threadManager = new CThreadManager(metricsPortSetting());
    m_logManager = new CLogManager();
    m_monitor = createMonitorManager(&makeMonitorHttpApis);
    m_monitorManager = m_monitor;
    m_commManager = createCommManager();
    setCreated(true);
}

void CApplication::stopWork() {
    if (!m_threadManager) return;  // ended already
    requestServiceStop();
    // The service threads stop first so that none of them posts a job to the
    // pool while it shuts down; their objects stay until the pool has ended,
    // because running jobs still reach them.
    if (m_threadManager) m_threadManager->stopAllThreads();
    // The web API's handlers belong to the monitor manager, which goes
    // before the communication manager: no request may still be served then.
    if (m_commManager) m_commManager->httpServerThread().stop();
    // Receiving-card jobs send through the frame dispatcher, which goes with
    // the application; the model lock is not held while they end, as they take it.
    CDeviceSimulatorHelper* helper = nullptr;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        helper = CDeviceSimulatorHelper::getInstance();
    }
    if (helper) helper->getRcvFileManager().endJobs();
    delete m_workerManager;
    m_workerManager = nullptr;

    // Everything else goes here, not among the exit handlers: the stopped
    // threads hold what jobs posted them after their stop (the save thread
    // saves it as it goes), and the managers' threads run until deleted;
    // both use statics that the exit handlers destroy.
    setCreated(false);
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
    m_monitorManager = nullptr;
    destroyMonitorManager(m_monitor);
    m_monitor = nullptr;
    destroyCommManager(m_commManager);
    m_commManager = nullptr;
}

CApplication::~CApplication() { stopWork(); }

CApplication& getApplication() {
    // The constructor raises the created flag once; a call during teardown
    // must not raise it again.
    static CApplication application;
    return application;
}


namespace {
// The code below the service reaches the application through core's getters,
// which create it on first use with this.
const bool g_applicationMakerInstalled = [] {
    setApplicationMaker([]() -> CApplicationParts& { return getApplication(); });
    return true;
}();
}  // namespace
