#include "core/CThreadManager.h"

#include <spdlog/spdlog.h>

#include "datablocks/CActiveUploadDataThread.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"

namespace {

template <class T>
void stopThread(T* thread, const char* name) {
    if (!thread) return;
    thread->stop();
    spdlog::info("CThreadManager/stopAllThreads {} stopped", name);
}

}  // namespace

CThreadManager::CThreadManager(int metricsPort) : m_metricsPort(metricsPort) {}

CThreadManager::~CThreadManager() { stopAllThreads(); }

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
    m_prometheusThread = thread;
    thread->start(metricsHost());
    spdlog::info("CThreadManager/{} {} started", __func__, "CPrometheusUpdateParamThread");
}

std::string CThreadManager::metricsHost() { return "127.0.0.1"; }

void CThreadManager::stopAllThreads() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    // Every loop ends before any object goes, so no thread can reach a
    // thread object that was already deleted.
    stopThread(m_presetCyclicThread.load(), "CLoadPresetSceneCyclicallyThread");
    stopThread(m_saveParamThread.load(), "CSaveProcessorParamThread");
    stopThread(m_activeUploadThread.load(), "CActiveUploadDataThread");
    stopThread(m_paramBackUp.load(), "CParamBackUp");
    stopThread(m_prometheusThread.load(), "CPrometheusUpdateParamThread");

    delete m_presetCyclicThread.exchange(nullptr);
    delete m_saveParamThread.exchange(nullptr);
    delete m_activeUploadThread.exchange(nullptr);
    delete m_paramBackUp.exchange(nullptr);
    delete m_prometheusThread.exchange(nullptr);
}
