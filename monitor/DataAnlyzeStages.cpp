/*
 * Turns the stored device sample into JSON text, compares it with a threshold and publishes the
 * events that result. The source's execute starts a pass; the filter parses the text, updates its
 * state and passes an event on only when one is due, and the sink logs and publishes that event.
 * Filters keep state and last event times between passes, so the same value can raise an event in
 * one pass and stay silent in the next.
 */
#include "monitor/DataAnlyzeStages.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/BoundedJson.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorLog.h"
#include "monitor/MonitorManager.h"

namespace {

using StageWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Steady time, so setting the wall clock neither shortens nor stretches a warning interval.
int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<monitor::AnalysisClock> analysisClock{nullptr};

void writeText(StageWriter& writer, const std::string& text) {
    // The length is given explicitly, so a zero byte inside the text does not cut it short.
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), true);
}

// Non-finite readings go out as null: the writer cannot write them.
void writeNumber(StageWriter& writer, double value) {
    if (std::isfinite(value)) {
        writer.Double(value);
    } else {
        writer.Null();
    }
}

// A sample or event text parsed as one object; false otherwise.
bool parseObject(const std::string& text, rapidjson::Document& doc) {
    return monitor::parseBoundedJson(doc, text.c_str(), text.size()) && doc.IsObject();
}

// Anything but a number counts as 0, including the null that writeNumber puts out for a non-finite
// reading.
float numberAsFloat(const rapidjson::Value& value) {
    return value.IsNumber() ? static_cast<float>(value.GetDouble()) : 0.0f;
}

}  // namespace

namespace monitor {

int64_t analysisNow() {
    // Loaded once into a local: a reset to null between the test and the call could otherwise lead
    // to a call through null.
    const AnalysisClock clock = analysisClock.load();
    return clock ? clock() : steadyNow();
}

void setAnalysisClock(AnalysisClock clock) { analysisClock.store(clock); }

}  // namespace monitor

void DataSrcDevice::execute(uint32_t periodMs) {
    DataAnlyzeBase::execute(periodMs);
    MonitorManager* owner = getOwner();
    MonitorDataStorageManager* storage = owner ? owner->getStorageManager() : nullptr;
    MonitorDeviceInfoStore* store = storage ? storage->getDeviceInfoStore() : nullptr;
    if (!store) return;
    SDeviceInfoSample sample;
    store->get(sample);
    const std::string& name = sampleName();
    // A failed reading is no value: it neither raises nor clears an event.
    if ((name == "temp" && !sample.temperatureRead) || (name == "cpuUsage" && !sample.cpuRead) ||
        (name == "memoryUsage" && !sample.memoryRead))
        return;

    rapidjson::StringBuffer buffer;
    StageWriter writer(buffer);
    writer.StartObject();
    writer.Key("eventType");
    writer.Int(eventType());
    writer.Key("subType");
    writeText(writer, sampleName());
    if (name == "temp") {
        writer.Key("currentValue");
        // The integer keeps the capture's scale, a tenth of the number in the thermal file, so a
        // "temp" threshold must be given in that scale too.
        writer.Int(sample.temperature);
    } else if (name == "cpuUsage") {
        writer.Key("currentValue");
        writeNumber(writer, sample.cpuUsage);
    } else if (name == "memoryUsage") {
        writer.Key("currentValue");
        writeNumber(writer, sample.memoryUsage);
    } else if (name == "diskUsage") {
        writer.Key("currentValue");
        writer.StartArray();
        // takeSample adds no entry for a path it could not read, so disk usage has no read flag to
        // test above.
        for (const auto& [path, usage] : sample.diskUsage) {
            writer.StartObject();
            writer.Key("path");
            writeText(writer, path);
            writer.Key("currentValue");
            writeNumber(writer, usage);
            writer.EndObject();
        }
        writer.EndArray();
    }
    writer.EndObject();
    passOn(std::string(buffer.GetString(), buffer.GetSize()));
}

// Changes only the condition, not the state or the last event times: a new interval is measured
// from the last event already sent, and a raised state is judged against the new threshold at the
// next sample.
void DataFilterBase::setCondition(const std::string& text) {
    // The text is a web request's body: the log line is cut at the buffer.
    monitor::monitorLog(spdlog::level::warn, "setCondition:%s", text.c_str());
    rapidjson::Document doc;
    if (!parseObject(text, doc)) return;
    auto threshold = doc.FindMember("threshold");
    auto interval = doc.FindMember("warningInterval");
    if (threshold == doc.MemberEnd() || interval == doc.MemberEnd()) return;
    if (!threshold->value.IsNumber() || !interval->value.IsNumber()) return;
    const double seconds = interval->value.GetDouble();
    // Keeps the cast below within the range of int32_t, where it is defined; the negated form
    // would turn away NaN as well. A value such as 1e12 leaves both fields unchanged.
    if (!(seconds >= INT32_MIN && seconds <= INT32_MAX)) return;
    // A fractional interval is cut, so 12.9 becomes 12. With 0 or less, every sample at or above
    // the threshold is due on the steady clock.
    m_warningInterval = interval->value.IsInt() ? interval->value.GetInt() : static_cast<int32_t>(seconds);
    m_checkThreshold = static_cast<float>(threshold->value.GetDouble());
    monitor::monitorLog(spdlog::level::warn, "setCondition:m_warningInterval %d m_checkThreshold %f", m_warningInterval,
                        static_cast<double>(m_checkThreshold));
}

// The state goes out as "type" inside "eventMessage": 1 for a value at or above the threshold, 2
// for one that fell below it. The outer "eventType" is the one the sink reads.
std::string DataFilterBase::eventText(int32_t eventType, const std::string& subType, float value, int32_t state,
                                      float threshold, const std::string* path) {
    rapidjson::StringBuffer buffer;
    StageWriter writer(buffer);
    writer.StartObject();
    writer.Key("eventType");
    writer.Int(eventType);
    writer.Key("subType");
    writeText(writer, subType);
    writer.Key("eventMessage");
    writer.StartObject();
    writer.Key("value");
    writeNumber(writer, value);
    writer.Key("type");
    writer.Int(state);
    writer.Key("threshold");
    writeNumber(writer, threshold);
    if (path) {
        writer.Key("path");
        writeText(writer, *path);
    }
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

int32_t sampleEventType(const rapidjson::Document& sample) {
    auto it = sample.FindMember("eventType");
    return it != sample.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}

std::string sampleSubType(const rapidjson::Document& sample) {
    auto it = sample.FindMember("subType");
    return it != sample.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

}  // namespace

// Rising events are rate limited, falling ones are not. With threshold 80 and interval 300 s, 85
// at 0 s sends type 1, 86 at 10 s sends nothing, 79 at 20 s sends type 2, and 85 at 30 s is held
// back but still sets the state to 1, so a later 70 sends type 2 again.
void DataFilterCommon::process(const std::string& text) {
    rapidjson::Document sample;
    if (!parseObject(text, sample)) return;
    auto current = sample.FindMember("currentValue");
    if (current == sample.MemberEnd()) return;
    const float value = numberAsFloat(current->value);
    if (value >= m_checkThreshold) {
        m_state = 1;
        const int64_t now = monitor::analysisNow();
        // kNever is tested first because subtracting the smallest int64_t from the current time
        // would overflow.
        const bool due = m_lastEventTime == kNever ||
                         static_cast<double>(now - m_lastEventTime) / 1e9 >= static_cast<double>(m_warningInterval);
        if (!due) return;
        m_lastEventTime = now;
    } else {
        // Only a fall from state 1 is reported: a value that was never high, or whose fall has
        // already been sent, stays silent.
        if (m_state != 1) return;
        m_state = 2;
    }
    passOn(eventText(sampleEventType(sample), sampleSubType(sample), value, m_state, m_checkThreshold, nullptr));
}

DataFilterDiskUsage::DataFilterDiskUsage(MonitorManager* owner) : DataFilterBase(owner) {
    m_lastEventTimes.max_load_factor(1.0f);
    m_states.max_load_factor(1.0f);
}

void DataFilterDiskUsage::process(const std::string& text) {
    rapidjson::Document sample;
    if (!parseObject(text, sample)) return;
    auto current = sample.FindMember("currentValue");
    if (current == sample.MemberEnd() || !current->value.IsArray()) return;
    const int32_t eventType = sampleEventType(sample);
    const std::string subType = sampleSubType(sample);
    // Each entry is judged on its own, so one sample can send several events, one text per path.
    for (const auto& entry : current->value.GetArray()) {
        if (!entry.IsObject()) continue;
        auto pathMember = entry.FindMember("path");
        const std::string path = pathMember != entry.MemberEnd() && pathMember->value.IsString()
                                     ? std::string(pathMember->value.GetString(), pathMember->value.GetStringLength())
                                     : std::string();
        auto valueMember = entry.FindMember("currentValue");
        const float value = valueMember != entry.MemberEnd() ? numberAsFloat(valueMember->value) : 0.0f;
        // A path seen for the first time starts at -1, never compared. The reference stays valid
        // through the loop turn, as nothing is erased from the map.
        int32_t& state = m_states.try_emplace(path, -1).first->second;
        bool emit = false;
        if (value >= m_checkThreshold) {
            const int64_t now = monitor::analysisNow();
            auto last = m_lastEventTimes.find(path);
            // A path missing from the map has never sent a rising event, the part kNever plays in
            // the common filter. The division drops the fraction: 299.9 s counts as 299 and is not
            // yet due for an interval of 300.
            emit = last == m_lastEventTimes.end() || (now - last->second) / 1000000000 >= m_warningInterval;
            if (emit) m_lastEventTimes[path] = now;
            state = 1;
        } else if (state == 1) {
            // Moving to 2 makes the fall go out once; the path must reach the threshold again
            // before another fall is reported.
            state = 2;
            emit = true;
        }
        if (emit) passOn(eventText(eventType, subType, value, state, m_checkThreshold, &path));
    }
}

void DataSinkToMLOG::process(const std::string& text) {
    rapidjson::Document event;
    if (!parseObject(text, event)) return;
    auto type = event.FindMember("eventType");
    // An event without the key is dropped, while one whose value is not a 32-bit integer is
    // published as type 0.
    if (type == event.MemberEnd()) return;
    EventData data;
    data.eventType = type->value.IsInt() ? type->value.GetInt() : 0;
    // The message is the whole event JSON, so subscribers can parse value, threshold and path from
    // it.
    data.message = text;
    monitor::monitorLog(spdlog::level::info, "DataSinkToMLOG publish eventType %d message:%s ....", data.eventType,
                        data.message.c_str());
    SelfMessager::publish(kMessageTopicLogEvent, data);
}
