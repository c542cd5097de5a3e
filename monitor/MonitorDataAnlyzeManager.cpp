/*
 * Keeps a table of threshold pipelines by key, changed by settings messages even while monitoring
 * is off, and a thread that runs them in passes. m_threadMutex guards starting and joining the
 * thread, m_mutex the pipelines and the stop flag. Where both are needed m_threadMutex comes
 * first; analysisLoop itself takes only m_mutex, so it can be joined under m_threadMutex.
 */
#include "monitor/MonitorDataAnlyzeManager.h"

#include <chrono>
#include <system_error>

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "core/ThreadUtils.h"
#include "monitor/MonitorLog.h"

namespace {

std::string pipelineTopic() { return getMessageTopic(EMessageTopic_MonitorPipeline); }

}  // namespace

MonitorDataAnlyzeManager::MonitorDataAnlyzeManager(MonitorManager* owner) : m_owner(owner) {
    SelfMessager::subscribe<MonitorMessage::tagMonitorPipelineSettings>(
        pipelineTopic(), {1, 1, this, [this](MonitorMessage::tagMonitorPipelineSettings& settings) {
                              onPipelineSettings(settings);
                          }});
    constexpr uint32_t kDeviceSource = 0x150010;
    // The set compares rows by key alone, and a settings message whose key has no row is ignored,
    // so a new check needs a row here.
    m_pipelineTypes = {
        {{kDeviceSource, 0x160001}, EAnlyzeStage_SrcDevice, EAnlyzeStage_FilterCommon, EAnlyzeStage_SinkToMLOG},
        {{kDeviceSource, 0x160002}, EAnlyzeStage_SrcDevice, EAnlyzeStage_FilterCommon, EAnlyzeStage_SinkToMLOG},
        {{kDeviceSource, 0x160003}, EAnlyzeStage_SrcDevice, EAnlyzeStage_FilterCommon, EAnlyzeStage_SinkToMLOG},
        {{kDeviceSource, 0x160004}, EAnlyzeStage_SrcDevice, EAnlyzeStage_FilterDiskUsage, EAnlyzeStage_SinkToMLOG},
    };
}

MonitorDataAnlyzeManager::~MonitorDataAnlyzeManager() {
    // No settings message may arrive while the pipelines go.
    SelfMessager::unsubscribe<MonitorMessage::tagMonitorPipelineSettings>(pipelineTopic(), {1, 1, this, nullptr});
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        stopThread();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [key, pipeline] : m_pipelines) pipeline->stop();
    m_pipelines.clear();
}

void MonitorDataAnlyzeManager::enable(bool on) {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (on) {
        if (m_thread) return;
        {
            std::lock_guard<std::mutex> stopLock(m_mutex);
            // A stop leaves the flag set; without this the new thread would end at once.
            m_stop = false;
        }
        try {
            m_thread = std::make_unique<std::thread>(&MonitorDataAnlyzeManager::analysisLoop, this);
        } catch (const std::system_error& e) {
            // m_thread is still null after the throw, so a later enable(true) tries again.
            monitor::monitorLog(spdlog::level::err, "%s thread not started: %s", "MonitorDataAnlyzeManager", e.what());
        }
    } else {
        stopThread();
    }
}

bool MonitorDataAnlyzeManager::isRunning() const {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_thread != nullptr;
}

void MonitorDataAnlyzeManager::stopThread() {
    if (!m_thread) return;
    {
        // The lock keeps the loop from missing the flag between its test and its sleep; a running
        // pass ends first.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    // The loop needs m_mutex to leave its wait, so joining with it held would never finish.
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
}

// For key 0x150010/0x160004 a first message with checkFlag 1 builds a pipeline, a second with 1
// only gives it new settings, and 0 stops and erases it. Other flag values change nothing.
void MonitorDataAnlyzeManager::onPipelineSettings(MonitorMessage::tagMonitorPipelineSettings settings) {
    monitor::monitorLog(spdlog::level::info, "MonitorDataAnlyzeManager PipelineType 0x%x 0x%x checkFlag:%d",
                        settings.pipelineSourceType, settings.pipelineItemType, settings.checkFlag);
    const PipelineKey key{settings.pipelineSourceType, settings.pipelineItemType};
    auto type = m_pipelineTypes.find(PipelineType{key, 0, 0, 0});
    if (type == m_pipelineTypes.end()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto live = m_pipelines.find(key);
    if (live != m_pipelines.end()) {
        if (settings.checkFlag == 1) {
            live->second->setSettings(settings.pipelineSettings);
        } else if (settings.checkFlag == 0) {
            live->second->stop();
            m_pipelines.erase(live);
        }
        return;
    }
    if (settings.checkFlag != 1) return;
    auto pipeline = std::make_unique<DataAnlyzePipeline>(key);
    pipeline->addSource(type->sourceKind, m_owner).addFilter(type->filterKind, m_owner).addSink(type->sinkKind, m_owner);
    // The settings go in before the pipeline joins the map, so no pass runs it without them.
    pipeline->setSettings(settings.pipelineSettings);
    m_pipelines.emplace(key, std::move(pipeline));
}

void MonitorDataAnlyzeManager::runPassLocked() {
    for (auto& [key, pipeline] : m_pipelines) {
        // The flag stays set after the thread was stopped, so runPass() then runs nothing until
        // enable(true) clears it.
        if (m_stop) break;
        pipeline->run(kPassPeriodMs);
    }
}

void MonitorDataAnlyzeManager::runPass() {
    std::lock_guard<std::mutex> lock(m_mutex);
    runPassLocked();
}

std::vector<PipelineKey> MonitorDataAnlyzeManager::liveKeys() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<PipelineKey> keys;
    for (const auto& [key, pipeline] : m_pipelines) keys.push_back(key);
    return keys;
}

bool MonitorDataAnlyzeManager::conditionOf(PipelineKey key, float& threshold, int32_t& interval) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pipelines.find(key);
    const DataFilterBase* filter = it == m_pipelines.end() ? nullptr : it->second->filter();
    if (!filter) return false;
    threshold = filter->checkThreshold();
    interval = filter->warningInterval();
    return true;
}

void MonitorDataAnlyzeManager::analysisLoop() {
    zelvo::setThreadName("AnlyzeThread");
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // The next pass comes a whole period after the previous one ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPassPeriodMs);
        // The wait releases m_mutex, which lets settings and queries in, and holds it again on
        // return. The first pass comes 10 s after the start; a pass that takes 3 s puts the next
        // one 13 s after its own start.
        if (m_cond.wait_until(lock, deadline, [this] { return m_stop.load(); })) break;
        runPassLocked();
    }
}
