#pragma once
// The stages of an analysis pipeline: a source that writes the latest device
// sample as JSON text, a filter that decides whether a threshold event is due
// and a sink that publishes the event on "mlog_event". Stages hand JSON texts
// to their successor, never structures.
//
// All stage operations of one pipeline run on the analysis thread, except
// DataFilterBase::setCondition, which the settings handler calls; the
// analysis manager's mutex keeps the two apart. The stages take no lock.
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

class MonitorManager;

namespace monitor {

// Steady-clock nanoseconds of the filters' rate limit. Tests may put their
// own clock in; null restores the steady clock. Thread-safe.
using AnalysisClock = int64_t (*)();
int64_t analysisNow();
void setAnalysisClock(AnalysisClock clock);

}  // namespace monitor

class DataAnlyzeBase {
public:
    explicit DataAnlyzeBase(MonitorManager* owner) : m_owner(owner) {}
    virtual ~DataAnlyzeBase() = default;
    DataAnlyzeBase(const DataAnlyzeBase&) = delete;
    DataAnlyzeBase& operator=(const DataAnlyzeBase&) = delete;

    // Records the period of the pass (milliseconds).
    virtual void execute(uint32_t periodMs) { m_period = periodMs; }
    virtual void stop() {}
    // Consumes one JSON text from the predecessor.
    virtual void process(const std::string& text) {}

    void setNext(DataAnlyzeBase* next) { m_next = next; }
    DataAnlyzeBase* getNext() const { return m_next; }
    MonitorManager* getOwner() const { return m_owner; }

protected:
    // Hands `text` to the successor, if there is one.
    void passOn(const std::string& text) const {
        if (m_next) m_next->process(text);
    }

private:
    DataAnlyzeBase* m_next = nullptr;
    MonitorManager* m_owner;
    uint32_t m_period = 0;
};

class DataSrcBase : public DataAnlyzeBase {
public:
    using DataAnlyzeBase::DataAnlyzeBase;

    void setEventType(int32_t eventType) { m_eventType = eventType; }
    void setSampleName(std::string name) { m_sampleName = std::move(name); }
    int32_t eventType() const { return m_eventType; }
    const std::string& sampleName() const { return m_sampleName; }

private:
    int32_t m_eventType = 0;
    std::string m_sampleName;
};

// Reads the stored device sample and hands it on as the sample JSON.
class DataSrcDevice : public DataSrcBase {
public:
    using DataSrcBase::DataSrcBase;
    void execute(uint32_t periodMs) override;
};

class DataFilterBase : public DataAnlyzeBase {
public:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

    using DataAnlyzeBase::DataAnlyzeBase;

    // Takes "threshold" and "warningInterval" from a JSON object holding
    // both; anything else leaves the condition as it was.
    void setCondition(const std::string& text);

    float checkThreshold() const { return m_checkThreshold; }
    int32_t warningInterval() const { return m_warningInterval; }

protected:
    // The event JSON; "path" only when `path` is given.
    static std::string eventText(int32_t eventType, const std::string& subType, float value, int32_t state,
                                 float threshold, const std::string* path);

    int64_t m_lastEventTime = kNever;
    int32_t m_state = -1;  // -1 never compared, 1 at or above, 2 fell below
    float m_checkThreshold = 0.0f;
    int32_t m_warningInterval = 300;  // seconds
};

// One value per sample ("temp", "cpuUsage", "memoryUsage").
class DataFilterCommon : public DataFilterBase {
public:
    using DataFilterBase::DataFilterBase;
    void process(const std::string& text) override;
};

// One value per disk path, each with its own state and rate limit.
class DataFilterDiskUsage : public DataFilterBase {
public:
    explicit DataFilterDiskUsage(MonitorManager* owner);
    void process(const std::string& text) override;

private:
    std::unordered_map<std::string, int64_t> m_lastEventTimes;
    std::unordered_map<std::string, int32_t> m_states;
};

class DataSinkBase : public DataAnlyzeBase {
public:
    using DataAnlyzeBase::DataAnlyzeBase;
};

// Logs the event and publishes it as EventData on "mlog_event".
class DataSinkToMLOG : public DataSinkBase {
public:
    using DataSinkBase::DataSinkBase;
    void process(const std::string& text) override;
};
