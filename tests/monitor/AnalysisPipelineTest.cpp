// The analysis pipelines of a real monitor manager: settings arrive on
// "MonitorPipeline" as the check routes send them, samples reach the store as
// the capture thread stores them, and each pass is driven with a steady clock
// of the test's own. What a pass raises is read from the sink's log lines and
// from "mlog_event".
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/DataAnlyzeStages.h"
#include "monitor/MonitorDataAnlyzeManager.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using Json = nlohmann::json;
using MonitorMessage::tagMonitorPipelineSettings;

namespace {

constexpr uint32_t kSource = 0x150010;
constexpr uint32_t kTemperature = 0x160001;
constexpr uint32_t kCpu = 0x160002;
constexpr uint32_t kMemory = 0x160003;
constexpr uint32_t kDisk = 0x160004;
constexpr const char* kSinkLine = "DataSinkToMLOG publish eventType ";

std::atomic<int64_t> fakeNowNs{0};
int64_t fakeNow() { return fakeNowNs.load(); }

class AnalysisPipelines : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNowNs = 1'000'000'000'000;  // far from the epoch, like a real steady clock
        monitor::setAnalysisClock(&fakeNow);
    }
    void TearDown() override { monitor::setAnalysisClock(nullptr); }

    // Settings delivered as the bus delivers a check route's message.
    void check(uint32_t item, bool on, const std::string& body, uint32_t source = kSource) {
        tagMonitorPipelineSettings settings;
        settings.checkFlag = on ? 1 : 0;
        settings.pipelineSourceType = source;
        settings.pipelineItemType = item;
        settings.pipelineSettings = body;
        SelfMessager::send(getMessageTopic(EMessageTopic_MonitorPipeline), settings);
    }
    void storeSample(const SDeviceInfoSample& sample) { monitor.getStorageManager()->storeDeviceInfo(sample); }
    void storeTemperature(int32_t value) {
        SDeviceInfoSample sample;
        sample.temperature = value;
        storeSample(sample);
    }
    void advanceSeconds(int64_t seconds) { fakeNowNs += seconds * 1'000'000'000; }
    // The events one pass raised, as the sink logged them.
    std::vector<Json> pass() {
        log.clear();
        analysis()->runPass();
        std::vector<Json> events;
        for (const auto& line : log.find(kSinkLine)) {
            const size_t at = line.text.find("message:");
            const size_t end = line.text.rfind(" ....");
            events.push_back(Json::parse(line.text.substr(at + 8, end - at - 8)));
        }
        return events;
    }
    MonitorDataAnlyzeManager* analysis() { return monitor.getAnalyzeManager(); }

    zelvotest::TempRoot root;
    zelvotest::LogCapture log{spdlog::level::info};
    MonitorManager monitor;
};

TEST_F(AnalysisPipelines, TemperatureEventsFollowTheThresholdAndTheInterval) {
    check(kTemperature, true, R"({"isCheck":true,"threshold":80,"warningInterval":300})");
    struct Step {
        int64_t atSeconds;
        int32_t value;
        std::optional<int> type;  // the event raised, if any
    } steps[] = {
        {0, 85, 1},     // over: reported
        {10, 86, {}},   // still over, within the interval
        {20, 70, 2},    // back below: reported once
        {30, 65, {}},   // still below
        {40, 90, {}},   // over again, but 40 s after the first event
        {300, 90, 1},   // 300 s after the first event
        {310, 80, {}},  // equal to the threshold counts as over
    };
    int64_t now = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atSeconds);
        advanceSeconds(step.atSeconds - now);
        now = step.atSeconds;
        storeTemperature(step.value);
        const auto events = pass();
        if (!step.type) {
            EXPECT_TRUE(events.empty()) << events.front();
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0],
                  Json::parse(R"({"eventType":1179664,"subType":"temp","eventMessage":{"value":)" +
                              std::to_string(step.value) + R"(.0,"type":)" + std::to_string(*step.type) +
                              R"(,"threshold":80.0}})"));
    }
}

TEST_F(AnalysisPipelines, ConditionsTakeEffectOnlyWhenWhole) {
    struct Case {
        const char* name;
        const char* body;
        float threshold;
        int32_t interval;
    } cases[] = {
        {"both members", R"({"isCheck":true,"threshold":42.5,"warningInterval":60})", 42.5f, 60},
        {"no interval", R"({"isCheck":true,"threshold":42.5})", 0.0f, 300},
        {"no threshold", R"({"isCheck":true,"warningInterval":60})", 0.0f, 300},
        {"not JSON", "{", 0.0f, 300},
        {"an array", "[80,300]", 0.0f, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(kCpu, true, c.body);
        float threshold = -1;
        int32_t interval = -1;
        ASSERT_TRUE(analysis()->conditionOf({kSource, kCpu}, threshold, interval));
        EXPECT_EQ(threshold, c.threshold);
        EXPECT_EQ(interval, c.interval);
        check(kCpu, false, "{}");
    }

    // Kept as it was: threshold 0 makes every reading an event, at most one per 300 s.
    check(kMemory, true, R"({"isCheck":true})");
    SDeviceInfoSample sample;
    sample.memoryUsage = 5.5f;
    storeSample(sample);
    auto events = pass();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["subType"], "memoryUsage");
    EXPECT_EQ(events[0]["eventMessage"]["value"], 5.5);
    advanceSeconds(299);
    EXPECT_TRUE(pass().empty());
    advanceSeconds(1);
    EXPECT_EQ(pass().size(), 1u);

    // A later condition without "warningInterval" leaves both as they were.
    check(kMemory, true, R"({"isCheck":true,"threshold":90})");
    float threshold = -1;
    int32_t interval = -1;
    ASSERT_TRUE(analysis()->conditionOf({kSource, kMemory}, threshold, interval));
    EXPECT_EQ(threshold, 0.0f);
    EXPECT_EQ(interval, 300);
}

TEST_F(AnalysisPipelines, ReadingsBelowTheThresholdFromTheStartRaiseNothing) {
    check(kTemperature, true, R"({"threshold":5000,"warningInterval":300})");
    for (int32_t value : {4500, 4999, 100, 0}) {
        storeTemperature(value);
        EXPECT_TRUE(pass().empty()) << value;
        advanceSeconds(10);
    }
}

TEST_F(AnalysisPipelines, EachDiskPathHasItsOwnStateAndRateLimit) {
    check(kDisk, true, R"({"isCheck":true,"threshold":90,"warningInterval":300})");
    struct Step {
        int64_t atSeconds;
        double root;
        double data;
        std::vector<std::pair<std::string, int>> events;  // (path, type) in path order
    } steps[] = {
        {0, 95, 50, {{"/", 1}}},
        {100, 95, 95, {{"/data", 1}}},             // "/" is within its interval, "/data" is not
        {200, 80, 95, {{"/", 2}}},                 // "/" fell below
        {300, 95, 95, {{"/", 1}}},                 // 300 s after the first "/" event
        {400, 95, 95, {{"/data", 1}}},             // 300 s after the first "/data" event
        {710, 95, 95, {{"/", 1}, {"/data", 1}}},   // both due: two events in one pass
    };
    int64_t now = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atSeconds);
        advanceSeconds(step.atSeconds - now);
        now = step.atSeconds;
        SDeviceInfoSample sample;
        sample.diskUsage = {{"/", step.root}, {"/data", step.data}};
        storeSample(sample);
        const auto events = pass();
        ASSERT_EQ(events.size(), step.events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i]["subType"], "diskUsage");
            EXPECT_EQ(events[i]["eventMessage"]["path"], step.events[i].first);
            EXPECT_EQ(events[i]["eventMessage"]["type"], step.events[i].second);
            EXPECT_EQ(events[i]["eventMessage"]["threshold"], 90.0);
        }
    }
}

TEST_F(AnalysisPipelines, SettingsMessagesBuildUpdateAndRemovePipelines) {
    // A key outside the table only logs its line.
    check(0x160005, true, R"({"threshold":1,"warningInterval":1})");
    EXPECT_TRUE(log.contains("MonitorDataAnlyzeManager PipelineType 0x150010 0x160005 checkFlag:1"));
    EXPECT_TRUE(analysis()->liveKeys().empty());
    // Switching off a check that is not on changes nothing.
    check(kTemperature, false, "{}");
    EXPECT_TRUE(analysis()->liveKeys().empty());

    check(kTemperature, true, R"({"threshold":80,"warningInterval":300})");
    storeTemperature(85);
    ASSERT_EQ(pass().size(), 1u);
    // A new condition for the live pipeline keeps the filter's rate limit.
    check(kTemperature, true, R"({"threshold":70,"warningInterval":300})");
    advanceSeconds(10);
    EXPECT_TRUE(pass().empty());
    float threshold = 0;
    int32_t interval = 0;
    ASSERT_TRUE(analysis()->conditionOf({kSource, kTemperature}, threshold, interval));
    EXPECT_EQ(threshold, 70.0f);

    // Removed and built again: it starts over.
    check(kTemperature, false, R"({"isCheck":false})");
    EXPECT_TRUE(analysis()->liveKeys().empty());
    check(kTemperature, true, R"({"threshold":70,"warningInterval":300})");
    advanceSeconds(10);
    EXPECT_EQ(pass().size(), 1u);
}

TEST_F(AnalysisPipelines, APassRunsThePipelinesInKeyOrderAndEventsReachTheTopic) {
    std::mutex mutex;
    std::vector<EventData> published;
    SelfMessager::subscribe<EventData>(kMessageTopicLogEvent, {1, 1, this, [&](EventData& event) {
                                                                   std::lock_guard<std::mutex> lock(mutex);
                                                                   published.push_back(event);
                                                               }});
    for (uint32_t item : {kDisk, kMemory, kTemperature, kCpu}) check(item, true, R"({"threshold":0,"warningInterval":300})");
    EXPECT_EQ(analysis()->liveKeys(), (std::vector<PipelineKey>{{kSource, kTemperature},
                                                                 {kSource, kCpu},
                                                                 {kSource, kMemory},
                                                                 {kSource, kDisk}}));
    SDeviceInfoSample sample;
    sample.temperature = 4500;
    sample.cpuUsage = 12.5f;
    sample.memoryUsage = 40.0f;
    sample.diskUsage = {{"/", 10.0}};
    storeSample(sample);
    const auto events = pass();
    std::vector<std::string> order;
    for (const auto& event : events) order.push_back(event["subType"]);
    EXPECT_EQ(order, (std::vector<std::string>{"temp", "cpuUsage", "memoryUsage", "diskUsage"}));

    ASSERT_TRUE(zelvotest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return published.size() == 4;
    }));
    SelfMessager::unsubscribe<EventData>(kMessageTopicLogEvent, {1, 1, this, nullptr});
    for (size_t i = 0; i < published.size(); ++i) {
        EXPECT_EQ(published[i].eventType, 0x120010);
        EXPECT_EQ(Json::parse(published[i].message), events[i]);
    }
}

TEST_F(AnalysisPipelines, ALongConditionIsLoggedCutAndStillApplied) {
    const std::string body = R"({"threshold":12,"warningInterval":30,"pad":")" + std::string(10000, 'x') + "\"}";
    check(kCpu, true, body);
    const auto lines = log.find("setCondition:{");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].text.size(), 2048u);
    float threshold = 0;
    int32_t interval = 0;
    ASSERT_TRUE(analysis()->conditionOf({kSource, kCpu}, threshold, interval));
    EXPECT_EQ(threshold, 12.0f);
    EXPECT_EQ(interval, 30);
}

TEST_F(AnalysisPipelines, PipelinesComeAndGoWhilePassesRun) {
    storeTemperature(9000);
    std::atomic<bool> done{false};
    zelvotest::JoiningThread passes([&] {
        while (!done) analysis()->runPass();
    });
    for (int i = 0; i < 300; ++i) {
        check(kTemperature, i % 2 == 0, R"({"threshold":99999,"warningInterval":0})");
        check(kDisk, i % 3 == 0, R"({"threshold":99999,"warningInterval":0})");
    }
    done = true;
    passes.join();
    SUCCEED();  // the sanitizers watch for a pipeline used after its removal
}

TEST_F(AnalysisPipelines, TheAnalysisThreadFollowsTheMonitoringSwitch) {
    check(kTemperature, true, R"({"threshold":80,"warningInterval":300})");
    analysis()->enable(true);
    EXPECT_TRUE(analysis()->isRunning());
    analysis()->enable(true);  // a second start keeps the one thread
    // A stop wakes the thread in its wait and joins it.
    analysis()->enable(false);
    EXPECT_FALSE(analysis()->isRunning());
    // Pipelines survive the switch-off.
    EXPECT_EQ(analysis()->liveKeys().size(), 1u);
}

}  // namespace
