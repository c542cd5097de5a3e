#include "core/CThreadManager.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "service/CApplication.h"
#include "core/NetUtils.h"
#include "datablocks/CActiveUploadDataThread.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"

namespace {

template <class T>
void retire(std::atomic<T*>& slot, std::unique_ptr<T>& retired, const char* name) {
    T* thread = slot.exchange(nullptr);
    if (!thread) return;
    thread->stop();
    retired.reset(thread);
    spdlog::info("CThreadManager/stopAllThreads {} stopped", name);
}

}  // namespace

CThreadManager::CThreadManager(int metricsPort) : m_metricsPort(metricsPort) {}

CThreadManager::~CThreadManager() {
    stopAllThreads();
    deleteRetiredThreads();
}

void CThreadManager::startThreads() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (!m_saveParamThread.load()) {
        auto* thread = new CSaveProcessorParamThread();
        m_saveParamThread = thread;
        thread->start();
        spdlog::info("CThreadManager/{} {} started", __func__, "CSaveProcessorParamThread");
    }
    if (!m_presetCyclicThread.load()) {
        auto* thread = new CLoadPresetSceneCyclicallyThread();
        m_presetCyclicThread = thread;
        thread->start();
        spdlog::info("CThreadManager/{} {} started", __func__, "CLoadPresetSceneCyclicallyThread");
    }
    if (!m_activeUploadThread.load()) {
        auto* thread = new CActiveUploadDataThread();
        m_activeUploadThread = thread;
        thread->start();
        spdlog::info("CThreadManager/{} {} started", __func__, "CActiveUploadDataThread");
    }
    if (!m_paramBackUp.load()) {
        auto* thread = new CParamBackUp();
        m_paramBackUp = thread;
        thread->start();
        spdlog::info("CThreadManager/{} {} started", __func__, "CParamBackUp");
    }
}

void CThreadManager::startPrometheusThread() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_prometheusThread.load()) return;
    auto* thread = new CPrometheusUpdateParamThread(m_metricsPort);
    thread->setInterval(5);
    m_prometheusThread = thread;
    thread->start(metricsHost());
    spdlog::info("CThreadManager/{} {} started", __func__, "CPrometheusUpdateParamThread");
}

std::string CThreadManager::metricsHost() {
    // The metrics are for the device's own network: served on the bridge's
    // address while it is up, never on every interface (the FPGA link too).
    zelvo::tagSNetworkState state{};
    if (zelvo::getNetworkState(state, "br0") && state.running) {
        return fmt::format("{}.{}.{}.{}", state.ip[0], state.ip[1], state.ip[2], state.ip[3]);
    }
    return "127.0.0.1";
}

void CThreadManager::stopAllThreads() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    // Every loop ends before any object goes. The getters answer none from
    // here on; the objects themselves stay until the manager goes, because a
    // job still running may hold one of them.
    retire(m_presetCyclicThread, m_retiredPresetCyclicThread, "CLoadPresetSceneCyclicallyThread");
    retire(m_saveParamThread, m_retiredSaveParamThread, "CSaveProcessorParamThread");
    retire(m_activeUploadThread, m_retiredActiveUploadThread, "CActiveUploadDataThread");
    retire(m_paramBackUp, m_retiredParamBackUp, "CParamBackUp");
    retire(m_prometheusThread, m_retiredPrometheusThread, "CPrometheusUpdateParamThread");
}

void CThreadManager::deleteRetiredThreads() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    m_retiredPresetCyclicThread.reset();
    m_retiredSaveParamThread.reset();
    m_retiredActiveUploadThread.reset();
    m_retiredParamBackUp.reset();
    m_retiredPrometheusThread.reset();
}

CThreadManager* runningThreads() { return isApplicationCreated() ? getThreadManager() : nullptr; }

CActiveUploadDataThread* uploadThread() {
    CThreadManager* threads = runningThreads();
    return threads ? threads->getActiveUploadThread() : nullptr;
}

CSaveProcessorParamThread* saveThread() {
    CThreadManager* threads = runningThreads();
    return threads ? threads->getSaveParamThread() : nullptr;
}

CLoadPresetSceneCyclicallyThread* cyclicThread() {
    CThreadManager* threads = runningThreads();
    return threads ? threads->getPresetCyclicThread() : nullptr;
}

CParamBackUp* backupThread() {
    CThreadManager* threads = runningThreads();
    return threads ? threads->getParamBackUp() : nullptr;
}
