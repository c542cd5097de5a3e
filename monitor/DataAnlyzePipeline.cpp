/*
 * Builds the stage chain for one key and drives it. Stages are kept in the order of the add calls,
 * so the source has to be added first, then the filter, then the sink. The pipeline owns the
 * stages, while the links between them are plain pointers. A pass starts at the source, and its
 * text travels through filter and sink in nested process calls before the source's execute
 * returns.
 */
#include "monitor/DataAnlyzePipeline.h"

#include <map>

namespace {

constexpr int32_t kDeviceEventType = 0x120010;

const std::map<PipelineKey, std::pair<int32_t, std::string>>& sampleTable() {
    static const std::map<PipelineKey, std::pair<int32_t, std::string>> table = {
        {{0x150010, 0x160001}, {kDeviceEventType, "temp"}},
        {{0x150010, 0x160002}, {kDeviceEventType, "cpuUsage"}},
        {{0x150010, 0x160003}, {kDeviceEventType, "memoryUsage"}},
        {{0x150010, 0x160004}, {kDeviceEventType, "diskUsage"}},
    };
    return table;
}

}  // namespace

std::pair<int32_t, std::string> DataAnlyzePipeline::sampleOf(PipelineKey key) {
    auto it = sampleTable().find(key);
    return it == sampleTable().end() ? std::pair<int32_t, std::string>{0, std::string()} : it->second;
}

void DataAnlyzePipeline::append(std::unique_ptr<DataAnlyzeBase> stage, bool chain) {
    if (!stage) return;
    // Linked before the push, while back() is still the predecessor. The plain pointer survives
    // growth of the vector, since only the owning pointers move.
    if (chain && !m_stages.empty()) m_stages.back()->setNext(stage.get());
    m_stages.push_back(std::move(stage));
}

DataAnlyzePipeline& DataAnlyzePipeline::addSource(uint32_t kind, MonitorManager* owner) {
    if (kind == EAnlyzeStage_SrcDevice) {
        auto source = std::make_unique<DataSrcDevice>(owner);
        // A key outside the table still gets a source, but its sample has no "currentValue" and
        // both filters drop it.
        auto [eventType, name] = sampleOf(m_key);
        source->setEventType(eventType);
        source->setSampleName(std::move(name));
        append(std::move(source), false);
    }
    return *this;
}

DataAnlyzePipeline& DataAnlyzePipeline::addFilter(uint32_t kind, MonitorManager* owner) {
    if (kind == EAnlyzeStage_FilterCommon) append(std::make_unique<DataFilterCommon>(owner), true);
    if (kind == EAnlyzeStage_FilterDiskUsage) append(std::make_unique<DataFilterDiskUsage>(owner), true);
    return *this;
}

DataAnlyzePipeline& DataAnlyzePipeline::addSink(uint32_t kind, MonitorManager* owner) {
    if (kind == EAnlyzeStage_SinkToMLOG) append(std::make_unique<DataSinkToMLOG>(owner), true);
    return *this;
}

void DataAnlyzePipeline::run(uint32_t periodMs) {
    // Only the source's execute produces data; the filters and the sink just record the period.
    for (auto& stage : m_stages) stage->execute(periodMs);
}

void DataAnlyzePipeline::stop() {
    for (auto& stage : m_stages) stage->stop();
}

const DataFilterBase* DataAnlyzePipeline::filter() const {
    // Index 1 is taken as the filter only in a full chain of three.
    return m_stages.size() == 3 ? dynamic_cast<const DataFilterBase*>(m_stages[1].get()) : nullptr;
}

void DataAnlyzePipeline::setSettings(const std::string& text) {
    if (m_stages.size() != 3) return;
    if (auto* filter = dynamic_cast<DataFilterBase*>(m_stages[1].get())) filter->setCondition(text);
}
