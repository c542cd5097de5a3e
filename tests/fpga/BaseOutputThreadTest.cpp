// The base output thread: pacing between frames, the interval of a frame
// measured from the thread's last send, hold, stop, discard and a missing
// wrapper, all through a started thread and a recording link.
#include <gtest/gtest.h>

#include <thread>

#include "fpga/CBaseOutputThread.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/LogCapture.h"

using namespace outputtest;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kHost = FrameChannelType_ATH_LAN;

OutputFramePtr serialOf(const std::vector<WrapperSpec>& specs) {
    std::vector<FrameWrapperPtr> wrappers;
    for (const WrapperSpec& spec : specs) wrappers.push_back(makeWrapper(spec));
    return std::make_shared<COutputSerialFrame>(wrappers);
}

OutputFramePtr rawOf(const WrapperSpec& spec) { return std::make_shared<COutputRawFrame>(makeWrapper(spec)); }

struct BaseThreadTest : ::testing::Test {
    RecordingLinks links;
    RecordingSink& host = links[EOutputLink::Host];
    CBaseOutputThread thread;
    void SetUp() override { ASSERT_TRUE(thread.start()); }
};

}  // namespace

TEST_F(BaseThreadTest, ListFrameKeepsEveryIntervalAfterThePreviousSend) {
    constexpr int kWrappers = 4;
    constexpr int64_t kIntervalUs = 5000;
    thread.setOutputFrame(rawOf({.channelType = kHost, .debug = "first"}));
    ASSERT_TRUE(host.waitForCount(1));
    std::vector<WrapperSpec> specs;
    for (int i = 0; i < kWrappers; ++i) specs.push_back({.channelType = kHost, .intervalMs = 5, .debug = std::to_string(i)});
    thread.setOutputFrame(serialOf(specs));
    ASSERT_TRUE(host.waitForCount(1 + kWrappers));

    std::vector<SentFrame> sent = host.sent();
    EXPECT_EQ(sentNames(host), (std::vector<std::string>{"first", "0", "1", "2", "3"}));
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].atUs - sent[i - 1].atUs, kIntervalUs) << i;
    EXPECT_GE(sent.back().atUs - sent.front().atUs, kWrappers * kIntervalUs);
    EXPECT_EQ(sent.front().thread, "CBaseOutputThre");  // names keep 15 characters
}

TEST_F(BaseThreadTest, IntervalZeroStillKeepsThePacingStep) {
    std::vector<WrapperSpec> specs(6, WrapperSpec{.channelType = kHost});
    thread.setOutputFrame(serialOf(specs));
    ASSERT_TRUE(host.waitForCount(specs.size()));
    std::vector<SentFrame> sent = host.sent();
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].atUs - sent[i - 1].atUs, kOutputStepUs) << i;
}

TEST_F(BaseThreadTest, IntervalRunsFromTheLastSendOfAnyFrame) {
    thread.setOutputFrame(rawOf({.channelType = kHost, .slot = 1, .boardType = 0x10, .debug = "a"}));
    ASSERT_TRUE(host.waitForCount(1));
    // Another slot, board and link: the thread keeps one record for all.
    thread.setOutputFrame(rawOf({.channelType = FrameChannelType_ATFM_UART, .intervalMs = 10, .slot = 9,
                                 .boardType = 0x84, .debug = "b"}));
    RecordingSink& panel = links[EOutputLink::FrontPanel];
    ASSERT_TRUE(panel.waitForCount(1));
    EXPECT_GE(panel.sent()[0].atUs - host.sent()[0].atUs, 10000);
}

TEST_F(BaseThreadTest, FramesQueuedDuringAPassFollowInQueueOrder) {
    thread.setOutputFrame(serialOf({{.channelType = kHost, .debug = "a"},
                                    {.channelType = kHost, .intervalMs = 100, .debug = "b"}}));
    ASSERT_TRUE(host.waitForCount(1));
    for (const char* name : {"c", "d", "e"}) thread.setOutputFrame(rawOf({.channelType = kHost, .debug = name}));
    ASSERT_TRUE(host.waitForCount(5));
    EXPECT_EQ(sentNames(host), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(BaseThreadTest, HoldKeepsFramesBackUntilResumed) {
    // Held before anything is queued.
    thread.setHold(true);
    EXPECT_EQ(thread.getRunState(), CBaseOutputThread::RunState_Hold);
    thread.setOutputFrame(rawOf({.channelType = kHost, .debug = "x"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host.count(), 0u);
    thread.setHold(false);
    ASSERT_TRUE(host.waitForCount(1));

    // Held between two frames of one list, after the second became due.
    thread.setOutputFrame(serialOf({{.channelType = kHost, .debug = "a"},
                                    {.channelType = kHost, .intervalMs = 1500, .debug = "b"}}));
    ASSERT_TRUE(host.waitForCount(2));
    thread.setHold(true);
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(host.count(), 2u);
    thread.setHold(false);
    ASSERT_TRUE(host.waitForCount(3));
    EXPECT_EQ(sentNames(host), (std::vector<std::string>{"x", "a", "b"}));
}

TEST_F(BaseThreadTest, StopEndsAListAtOnceAndDropsWhatIsLeft) {
    thread.setOutputFrame(serialOf({{.channelType = kHost, .debug = "a"},
                                    {.channelType = kHost, .intervalMs = 60000, .debug = "b"}}));
    ASSERT_TRUE(host.waitForCount(1));
    thread.stop();
    EXPECT_EQ(thread.getRunState(), CBaseOutputThread::RunState_Stopped);
    thread.setOutputFrame(rawOf({.channelType = kHost, .debug = "late"}));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sentNames(host), (std::vector<std::string>{"a"}));
}

TEST(BaseOutputThread, StopWithoutStartDoesNothing) {
    CBaseOutputThread thread;
    thread.stop();
    thread.stop();
    EXPECT_EQ(thread.getRunState(), CBaseOutputThread::RunState_Stopped);
    thread.setHold(true);  // a stopped thread stays stopped
    EXPECT_EQ(thread.getRunState(), CBaseOutputThread::RunState_Stopped);
}

TEST_F(BaseThreadTest, MissingWrapperIsReportedAndTheRestGoes) {
    zelvotest::LogCapture log;
    OutputFrameList frames{std::make_shared<COutputRawFrame>(nullptr), rawOf({.channelType = kHost, .debug = "after"})};
    thread.setOutputFrame(std::make_shared<COutputSerialFrame>(std::move(frames)));
    ASSERT_TRUE(host.waitForCount(1));
    EXPECT_EQ(log.find("CBaseOutputThread/send sfw not valid", spdlog::level::warn).size(), 1u);
    EXPECT_EQ(sentNames(host), (std::vector<std::string>{"after"}));
}

namespace {

// Says to discard the frames whose wrapper's debug text is "drop".
class DiscardingThread : public CBaseOutputThread {
public:
    bool isToDiscard(const COutputBaseFrame& frame) override {
        FrameWrapperPtr sfw = frame.getFrameWrapper();
        return sfw && sfw->debug == "drop";
    }
};

}  // namespace

TEST(BaseOutputThread, DiscardedFrameIsSkippedAndTheOnesBehindItGo) {
    RecordingLinks links;
    DiscardingThread thread;
    ASSERT_TRUE(thread.start());
    thread.setOutputFrame(serialOf({{.channelType = kHost, .debug = "a"},
                                    {.channelType = kHost, .debug = "drop"},
                                    {.channelType = kHost, .intervalMs = 5, .debug = "c"}}));
    ASSERT_TRUE(links[EOutputLink::Host].waitForCount(2));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sentNames(links[EOutputLink::Host]), (std::vector<std::string>{"a", "c"}));
    thread.stop();
}
