#include "core/CThreadManager.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/ApplicationParts.h"
#include "core/NetUtils.h"

namespace {

struct Starters {
    std::atomic<CThreadManager::Starter> threads{nullptr};
    std::atomic<CThreadManager::Starter> metrics{nullptr};
};
Starters& starters() {
    static Starters all;
    return all;
}

template <class T>
void retire(CThreadSlot<T>& slot, const char* name) {
    if (slot.retire()) spdlog::info("CThreadManager/stopAllThreads {} stopped", name);
}

}  // namespace

CThreadManager::CThreadManager(int metricsPort) : m_metricsPort(metricsPort) {}

CThreadManager::~CThreadManager() {
    stopAllThreads();
    deleteRetiredThreads();
}

void CThreadManager::setStarters(Starter threads, Starter metrics) {
    starters().threads = threads;
    starters().metrics = metrics;
}

void CThreadManager::startThreads() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (Starter start = starters().threads.load()) start(*this);
}

void CThreadManager::startPrometheusThread() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (Starter start = starters().metrics.load()) start(*this);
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
    retire(m_presetCyclicThread, "CLoadPresetSceneCyclicallyThread");
    retire(m_saveParamThread, "CSaveProcessorParamThread");
    retire(m_activeUploadThread, "CActiveUploadDataThread");
    retire(m_paramBackUp, "CParamBackUp");
    retire(m_prometheusThread, "CPrometheusUpdateParamThread");
}

void CThreadManager::deleteRetiredThreads() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    m_presetCyclicThread.deleteRetired();
    m_saveParamThread.deleteRetired();
    m_activeUploadThread.deleteRetired();
    m_paramBackUp.deleteRetired();
    m_prometheusThread.deleteRetired();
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
