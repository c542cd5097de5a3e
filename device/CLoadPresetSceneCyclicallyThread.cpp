#include "device/CLoadPresetSceneCyclicallyThread.h"

#include <spdlog/spdlog.h>

CLoadPresetSceneCyclicallyThread::CLoadPresetSceneCyclicallyThread()
    : CBaseThread(&CLoadPresetSceneCyclicallyThread::cyclicLoadPresetSceneBody, this) {}

CLoadPresetSceneCyclicallyThread::~CLoadPresetSceneCyclicallyThread() { stop(); }

void CLoadPresetSceneCyclicallyThread::stop() {
    m_running = false;
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
    CBaseThread::stop();
}

void CLoadPresetSceneCyclicallyThread::preRun() {
    setPause(true);
    spdlog::info("CLoadPresetSceneCyclicallyThread preRun running: {} pause: {}", m_running.load(), m_pause.load());
}

void CLoadPresetSceneCyclicallyThread::pending() {
    setPause(true);
    spdlog::info("CLoadPresetSceneCyclicallyThread pending running: {} pause: {}", m_running.load(), m_pause.load());
}

void CLoadPresetSceneCyclicallyThread::refreshCycleState() {
    // The list is rebuilt before the thread may run again, so it never walks
    // a half-built list.
    rebuildCycleList();
    setPause(!isAnyOutputGroupCyclic());
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
}

std::vector<tagSCyclePresetEntry> CLoadPresetSceneCyclicallyThread::getCycleEntries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

void CLoadPresetSceneCyclicallyThread::cyclicLoadPresetSceneBody(void* self) {
    static_cast<CLoadPresetSceneCyclicallyThread*>(self)->checkCyclicOutputGroups();
}

bool CLoadPresetSceneCyclicallyThread::isAnyOutputGroupCyclic() const {
    // Output groups gain polling scene groups with the preset model; until
    // then no group cycles.
    return false;
}

void CLoadPresetSceneCyclicallyThread::rebuildCycleList() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!isAnyOutputGroupCyclic()) m_entries.clear();
}

void CLoadPresetSceneCyclicallyThread::checkCyclicOutputGroups() {
    // Nothing is due: wait for a refresh or the stop instead of spinning.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_entries.empty()) {
        m_cond.wait(lock, [this] { return !m_running || !m_entries.empty() || m_pause; });
    }
}
