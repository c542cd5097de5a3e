#include "core/CThreadManager.h"

#include <spdlog/spdlog.h>

#include "datablocks/CActiveUploadDataThread.h"
#include "device/CLoadPresetSceneCyclicallyThread.h"
#include "monitor/CPrometheusUpdateParamThread.h"
#include "params/files/CParamBackUp.h"
#include "params/files/CSaveProcessorParamThread.h"

CThreadManager::CThreadManager() = default;

CThreadManager::~CThreadManager() { stopAllThreads(); }

void CThreadManager::startThreads() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (!m_saveParamThread.load()) {
        auto* thread = new CSaveProcessorParamThread();
        m_saveParamThread = thread;
        thread->start();
    }
    if (!m_presetCyclicThread.load()) {
        auto* thread = new CLoadPresetSceneCyclicallyThread();
        m_presetCyclicThread = thread;
        thread->start();
    }
    if (!m_activeUploadThread.load()) {
        auto* thread = new CActiveUploadDataThread();
        m_activeUploadThread = thread;
        thread->start();
    }
    if (!m_paramBackUp.load()) {
        auto* thread = new CParamBackUp();
        m_paramBackUp = thread;
        thread->start();
    }
}

void CThreadManager::startPrometheusThread() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_prometheusThread.load()) return;
    auto* thread = new CPrometheusUpdateParamThread();
    m_prometheusThread = thread;
    thread->start(metricsHost());
}

std::string CThreadManager::metricsHost() { return "127.0.0.1"; }

void CThreadManager::stopAllThreads() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    // Every loop ends before any object goes, so no thread can reach a
    // thread object that was already deleted.
    if (auto* t = m_presetCyclicThread.load()) t->stop();
    if (auto* t = m_saveParamThread.load()) t->stop();
    if (auto* t = m_activeUploadThread.load()) t->stop();
    if (auto* t = m_paramBackUp.load()) t->stop();
    if (auto* t = m_prometheusThread.load()) t->stop();

    delete m_presetCyclicThread.exchange(nullptr);
    delete m_saveParamThread.exchange(nullptr);
    delete m_activeUploadThread.exchange(nullptr);
    delete m_paramBackUp.exchange(nullptr);
    delete m_prometheusThread.exchange(nullptr);
}
