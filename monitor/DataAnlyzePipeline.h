#pragma once
// One threshold pipeline of device monitoring: its stages in chain order
// (source, filter, sink) and its key. Run by the analysis thread; changed
// only under the analysis manager's mutex.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/DataAnlyzeStages.h"

class MonitorManager;

// (pipelineSourceType, pipelineItemType), ordered by the first, then the second.
using PipelineKey = std::pair<uint32_t, uint32_t>;

// Stage kinds.
enum EAnlyzeStageKind : uint32_t {
    EAnlyzeStage_SrcDevice = 99,
    EAnlyzeStage_FilterCommon = 199,
    EAnlyzeStage_FilterDiskUsage = 200,
    EAnlyzeStage_SinkToMLOG = 299,
};

class DataAnlyzePipeline {
public:
    explicit DataAnlyzePipeline(PipelineKey key) : m_key(key) {}
    virtual ~DataAnlyzePipeline() = default;
    DataAnlyzePipeline(const DataAnlyzePipeline&) = delete;
    DataAnlyzePipeline& operator=(const DataAnlyzePipeline&) = delete;

    // Each appends a new stage of `kind` (an unknown kind appends nothing);
    // the filter and the sink become the successor of the last stage.
    DataAnlyzePipeline& addSource(uint32_t kind, MonitorManager* owner);
    DataAnlyzePipeline& addFilter(uint32_t kind, MonitorManager* owner);
    DataAnlyzePipeline& addSink(uint32_t kind, MonitorManager* owner);

    // execute(periodMs) on every stage in chain order.
    void run(uint32_t periodMs);
    void stop();
    // The filter's condition, when the pipeline has its three stages.
    void setSettings(const std::string& text);

    PipelineKey key() const { return m_key; }
    size_t stageCount() const { return m_stages.size(); }
    // The filter stage, or null.
    const DataFilterBase* filter() const;

    // The source's event type and sample name for a key; (0, "") outside the table.
    static std::pair<int32_t, std::string> sampleOf(PipelineKey key);

private:
    void append(std::unique_ptr<DataAnlyzeBase> stage, bool chain);

    std::vector<std::unique_ptr<DataAnlyzeBase>> m_stages;
    PipelineKey m_key;
};
