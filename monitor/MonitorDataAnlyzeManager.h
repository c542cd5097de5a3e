#pragma once
// The analysis sub-manager of monitoring: the threshold pipelines of the
// device checks. The web interface's check routes publish their settings on
// "MonitorPipeline"; the manager builds, updates or removes the pipeline of
// that key. While monitoring is on, its analysis thread runs every live
// pipeline once every 10 s. Pipelines live in memory only.
//
// Thread-safety: one mutex guards the pipelines. The analysis thread holds it
// for a whole pass (and releases it while it waits); the settings handler
// takes it too, so no pipeline is changed or deleted while it runs.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "monitor/DataAnlyzePipeline.h"
#include "monitor/MonitorMessage.h"
#include "monitor/MonitorSubModelManagerBase.h"

class MonitorManager;

class MonitorDataAnlyzeManager : public MonitorSubModelManagerBase {
public:
    static constexpr uint32_t kPassPeriodMs = 10000;

    // A pipeline type: its key and the kinds of its three stages.
    struct PipelineType {
        PipelineKey key;
        uint32_t sourceKind;
        uint32_t filterKind;
        uint32_t sinkKind;
        bool operator<(const PipelineType& other) const { return key < other.key; }
    };

    explicit MonitorDataAnlyzeManager(MonitorManager* owner);
    ~MonitorDataAnlyzeManager() override;

    // Starts (true) or stops and joins (false) the analysis thread.
    void enable(bool on) override;
    // Applies one settings message: builds, updates or removes a pipeline.
    void onPipelineSettings(MonitorMessage::tagMonitorPipelineSettings settings);

    // One pass over the live pipelines in key order, as the thread makes it.
    void runPass();
    // The keys of the live pipelines, in key order.
    std::vector<PipelineKey> liveKeys() const;
    // The condition of a live pipeline's filter: (threshold, interval), or
    // false when the key has no live pipeline.
    bool conditionOf(PipelineKey key, float& threshold, int32_t& interval) const;
    bool isRunning() const;

private:
    void analysisLoop();
    void stopThread();
    void runPassLocked();

    MonitorManager* m_owner;
    std::set<PipelineType> m_pipelineTypes;
    std::map<PipelineKey, std::unique_ptr<DataAnlyzePipeline>> m_pipelines;
    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    mutable std::mutex m_threadMutex;  // starting and stopping the thread
};
