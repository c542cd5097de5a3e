// The base output thread: pacing between frames of the device's links, the
// interval of a frame measured from the thread's last send, host frames that
// skip the pacing, the queue's bound, hold, stop, discard and a missing
// wrapper, a lone frame written by its producer while the thread is idle,
// all through a started thread and recording links.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "fpga/CBaseOutputThread.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/CFpgaSpiOutputThread.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace outputtest;
using namespace std::chrono_literals;

namespace {

// A paced link of the device (the front panel's line) and the host link.
constexpr int32_t kPaced = FrameChannelType_ATFM_UART;
constexpr int32_t kHost = FrameChannelType_ATH_LAN;

OutputFramePtr serialOf(const std::vector<WrapperSpec>& specs) {
    std::vector<FrameWrapperPtr> wrappers;
    for (const WrapperSpec& spec : specs) wrappers.push_back(makeWrapper(spec));
    return std::make_shared<COutputSerialFrame>(wrappers);
}

OutputFramePtr rawOf(const WrapperSpec& spec) { return std::make_shared<COutputRawFrame>(makeWrapper(spec)); }

struct BaseThreadTest : ::testing::Test {
    RecordingLinks links;
    RecordingSink& paced = links[EOutputLink::FrontPanel];
    RecordingSink& host = links[EOutputLink::Host];
    CBaseOutputThread thread;
    void SetUp() override { ASSERT_TRUE(thread.start()); }
};

}  // namespace

TEST_F(BaseThreadTest, ListFrameKeepsEveryIntervalAfterThePreviousSend) {
    constexpr int kWrappers = 4;
    constexpr int64_t kIntervalUs = 5000;
    thread.setOutputFrame(rawOf({.channelType = kPaced, .debug = "first"}));
    ASSERT_TRUE(paced.waitForCount(1));
    std::vector<WrapperSpec> specs;
    for (int i = 0; i < kWrappers; ++i) specs.push_back({.channelType = kPaced, .intervalMs = 5, .debug = std::to_string(i)});
    thread.setOutputFrame(serialOf(specs));
    ASSERT_TRUE(paced.waitForCount(1 + kWrappers));

    std::vector<SentFrame> sent = paced.sent();
    EXPECT_EQ(sentNames(paced), (std::vector<std::string>{"first", "0", "1", "2", "3"}));
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].atUs - sent[i - 1].atUs, kIntervalUs) << i;
    EXPECT_GE(sent.back().atUs - sent.front().atUs, kWrappers * kIntervalUs);
    EXPECT_EQ(sent.back().thread, "CBaseOutputThre");  // names keep 15 characters
}

TEST_F(BaseThreadTest, IntervalZeroStillKeepsThePacingStep) {
    std::vector<WrapperSpec> specs(6, WrapperSpec{.channelType = kPaced});
    thread.setOutputFrame(serialOf(specs));
    ASSERT_TRUE(paced.waitForCount(specs.size()));
    std::vector<SentFrame> sent = paced.sent();
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].atUs - sent[i - 1].atUs, kOutputStepUs) << i;
}

TEST_F(BaseThreadTest, HostFramesGoAtOnceWhileADeviceFrameWaitsItsInterval) {
    thread.setOutputFrame(serialOf({{.channelType = kPaced, .debug = "p1"},
                                    {.channelType = kPaced, .intervalMs = 1000, .debug = "p2"}}));
    ASSERT_TRUE(paced.waitForCount(1));
    // While p2 waits: a single host frame leaves before the producer's call
    // returns, then a host-only list over both host channel types goes
    // without steps between its frames.
    thread.setOutputFrame(rawOf({.channelType = kHost, .debug = "h1"}));
    EXPECT_EQ(host.count(), 1u);
    thread.setOutputFrame(serialOf({{.channelType = kHost, .debug = "h2"},
                                    {.channelType = FrameChannelType_HTA_LAN, .debug = "h3"}}));
    ASSERT_TRUE(host.waitForCount(3));
    EXPECT_EQ(paced.count(), 1u);
    EXPECT_EQ(sentNames(host), (std::vector<std::string>{"h1", "h2", "h3"}));

    ASSERT_TRUE(paced.waitForCount(2));
    EXPECT_GE(paced.sent()[1].atUs - paced.sent()[0].atUs, 1'000'000);
}

TEST_F(BaseThreadTest, HostFramesQueuedWhileTheThreadIsHeldLeaveInOrderOnItsThread) {
    thread.setHold(true);
    for (const char* name : {"a", "b", "c"}) thread.setOutputFrame(rawOf({.channelType = kHost, .debug = name}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host.count(), 0u);
    thread.setHold(false);
    ASSERT_TRUE(host.waitForCount(3));
    // One more after the queue drained goes at once again.
    thread.setOutputFrame(rawOf({.channelType = kHost, .debug = "d"}));
    ASSERT_TRUE(host.waitForCount(4));
    EXPECT_EQ(sentNames(host), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(host.sent()[0].thread, "CBaseOutputThre");
}

TEST(BaseOutputThread, TheBaseThreadsQueueIsBoundedTheSpiThreadsIsNot) {
    RecordingLinks links;
    zelvotest::LogCapture log;
    const std::size_t total = CBaseOutputThread::kMaxQueuedFrames + 10;
    // Not started: nothing drains while the frames come.
    CBaseOutputThread thread;
    for (std::size_t i = 0; i < total; ++i)
        thread.setOutputFrame(rawOf({.channelType = i % 2 ? kHost : kPaced, .debug = std::to_string(i)}));
    EXPECT_EQ(thread.getDroppedFrames(), 10u);
    EXPECT_EQ(log.find("queue full", spdlog::level::warn).size(), 1u);  // one line a second at most

    ASSERT_TRUE(thread.start());
    const std::size_t half = CBaseOutputThread::kMaxQueuedFrames / 2;
    ASSERT_TRUE(links[EOutputLink::Host].waitForCount(half));
    ASSERT_TRUE(links[EOutputLink::FrontPanel].waitForCount(half));
    const std::vector<std::string> hostNames = sentNames(links[EOutputLink::Host]);
    ASSERT_EQ(hostNames.size(), half);
    EXPECT_EQ(hostNames.front(), "1");
    EXPECT_EQ(hostNames.back(), std::to_string(CBaseOutputThread::kMaxQueuedFrames - 1));
    thread.stop();

    // A frame larger than the byte bound is taken by an empty queue; the
    // next one no longer fits.
    CBaseOutputThread bytesBound;
    bytesBound.setOutputFrame(rawOf({.channelType = kHost, .size = CBaseOutputThread::kMaxQueuedBytes + 1}));
    bytesBound.setOutputFrame(rawOf({.channelType = kHost, .size = 1}));
    EXPECT_EQ(bytesBound.getDroppedFrames(), 1u);

    // The SPI thread's producers are the service alone: nothing is dropped.
    CFpgaSpiOutputThread spi;
    for (std::size_t i = 0; i < total; ++i) spi.setOutputFrame(rawOf({.channelType = FrameChannelType_ATF_SPI}));
    EXPECT_EQ(spi.getDroppedFrames(), 0u);
}

namespace {

// Records like the others and calls `onSend` after each write, on the
// writing thread.
class CallingSink : public RecordingSink {
public:
    std::function<void(const FrameWrapperPtr&)> onSend;
    void sendData(const FrameWrapperPtr& sfw) override {
        RecordingSink::sendData(sfw);
        if (onSend) onSend(sfw);
    }
};

}  // namespace

TEST(OutputThreads, AFrameQueuedDuringAPassLeavesAStepAfterIt) {
    // The frame is queued from inside the write of the one before, so the
    // thread takes it the moment its pass ends: the step comes between.
    struct Case {
        const char* name;
        EOutputLink link;
        int32_t channelType;
        std::function<std::unique_ptr<CBaseOutputThread>()> make;
    };
    const Case cases[] = {
        {"base", EOutputLink::FrontPanel, kPaced, [] { return std::make_unique<CBaseOutputThread>(); }},
        {"spi", EOutputLink::FpgaSpi, FrameChannelType_ATF_SPI, [] { return std::make_unique<CFpgaSpiOutputThread>(); }},
        {"lan", EOutputLink::FpgaLan, FrameChannelType_ATF_LAN, [] { return std::make_unique<CFpgaLanOutputThread>(); }},
    };
    for (const Case& c : cases) {
        RecordingLinks links;
        auto sink = std::make_shared<CallingSink>();
        OutputLinks::registerSink(c.link, sink);
        std::unique_ptr<CBaseOutputThread> thread = c.make();
        int queued = 0;
        sink->onSend = [&](const FrameWrapperPtr& sfw) {
            if (sfw->debug != "last" && ++queued < 4)
                thread->setOutputFrame(rawOf({.channelType = c.channelType, .debug = queued < 3 ? "next" : "last"}));
        };
        ASSERT_TRUE(thread->start()) << c.name;
        thread->setOutputFrame(rawOf({.channelType = c.channelType, .debug = "first"}));
        ASSERT_TRUE(sink->waitForCount(4)) << c.name;
        const std::vector<SentFrame> sent = sink->sent();
        EXPECT_EQ(sentNames(*sink), (std::vector<std::string>{"first", "next", "next", "last"})) << c.name;
        for (std::size_t i = 1; i < sent.size(); ++i)
            EXPECT_GE(sent[i].atUs - sent[i - 1].atUs, kOutputStepUs) << c.name << " " << i;
        thread->stop();
    }
}

TEST_F(BaseThreadTest, IntervalRunsFromTheLastSendOfAnyFrame) {
    RecordingSink& video = links[EOutputLink::McuVideo];
    thread.setOutputFrame(rawOf({.channelType = FrameChannelType_ATMMV_UART, .slot = 1, .boardType = 0x10, .debug = "a"}));
    ASSERT_TRUE(video.waitForCount(1));
    // Another slot, board and link: the thread keeps one record for all.
    thread.setOutputFrame(rawOf({.channelType = kPaced, .intervalMs = 10, .slot = 9, .boardType = 0x84, .debug = "b"}));
    ASSERT_TRUE(paced.waitForCount(1));
    EXPECT_GE(paced.sent()[0].atUs - video.sent()[0].atUs, 10000);
}

TEST_F(BaseThreadTest, FramesQueuedDuringAPassFollowInQueueOrder) {
    thread.setOutputFrame(serialOf({{.channelType = kPaced, .debug = "a"},
                                    {.channelType = kPaced, .intervalMs = 100, .debug = "b"}}));
    ASSERT_TRUE(paced.waitForCount(1));
    for (const char* name : {"c", "d", "e"}) thread.setOutputFrame(rawOf({.channelType = kPaced, .debug = name}));
    ASSERT_TRUE(paced.waitForCount(5));
    EXPECT_EQ(sentNames(paced), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(BaseThreadTest, HoldKeepsFramesBackUntilResumed) {
    // Held before anything is queued.
    thread.setHold(true);
    EXPECT_EQ(thread.getRunState(), CBaseOutputThread::RunState_Hold);
    thread.setOutputFrame(rawOf({.channelType = kPaced, .debug = "x"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(paced.count(), 0u);
    thread.setHold(false);
    ASSERT_TRUE(paced.waitForCount(1));

    // Held between two frames of one list (as the first is sent, before the
    // second is due), then the second became due.
    paced.onSend([&](const FrameWrapperPtr& sent) {
        if (sent->debug == "a") thread.setHold(true);
    });
    thread.setOutputFrame(serialOf({{.channelType = kPaced, .debug = "a"},
                                    {.channelType = kPaced, .intervalMs = 1500, .debug = "b"}}));
    ASSERT_TRUE(paced.waitForCount(2));
    paced.onSend(nullptr);
    // The sink counts a frame before its hook runs: wait for the hook's hold.
    EXPECT_TRUE(zelvotest::waitUntil([&] { return thread.getRunState() == CBaseOutputThread::RunState_Hold; }, 60s));
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(paced.count(), 2u);
    thread.setHold(false);
    ASSERT_TRUE(paced.waitForCount(3));
    EXPECT_EQ(sentNames(paced), (std::vector<std::string>{"x", "a", "b"}));
}

TEST_F(BaseThreadTest, StopEndsAListAtOnceAndDropsWhatIsLeft) {
    thread.setOutputFrame(serialOf({{.channelType = kPaced, .debug = "a"},
                                    {.channelType = kPaced, .intervalMs = 60000, .debug = "b"}}));
    ASSERT_TRUE(paced.waitForCount(1));
    thread.stop();
    EXPECT_EQ(thread.getRunState(), CBaseOutputThread::RunState_Stopped);
    thread.setOutputFrame(rawOf({.channelType = kPaced, .debug = "late"}));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sentNames(paced), (std::vector<std::string>{"a"}));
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
    OutputFrameList frames{std::make_shared<COutputRawFrame>(nullptr), rawOf({.channelType = kPaced, .debug = "after"})};
    thread.setOutputFrame(std::make_shared<COutputSerialFrame>(std::move(frames)));
    ASSERT_TRUE(paced.waitForCount(1));
    EXPECT_EQ(log.find("CBaseOutputThread/send sfw not valid", spdlog::level::warn).size(), 1u);
    EXPECT_EQ(sentNames(paced), (std::vector<std::string>{"after"}));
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
    thread.setOutputFrame(serialOf({{.channelType = kPaced, .debug = "a"},
                                    {.channelType = kPaced, .debug = "drop"},
                                    {.channelType = kPaced, .intervalMs = 5, .debug = "c"}}));
    ASSERT_TRUE(links[EOutputLink::FrontPanel].waitForCount(2));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sentNames(links[EOutputLink::FrontPanel]), (std::vector<std::string>{"a", "c"}));
    thread.stop();
}

TEST(OutputThreads, ALoneFrameToAnIdleThreadLeavesAtOnceWithoutWakingIt) {
    struct Case {
        const char* name;
        const char* threadName;  // as the system keeps it
        EOutputLink link;
        int32_t channelType;
        std::function<std::unique_ptr<CBaseOutputThread>()> make;
    };
    const Case cases[] = {
        {"base", "CBaseOutputThre", EOutputLink::McuVideo, FrameChannelType_ATMMV_UART,
         [] { return std::make_unique<CBaseOutputThread>(); }},
        {"spi", "CFpgaSpiOutputT", EOutputLink::FpgaSpi, FrameChannelType_ATF_SPI,
         [] { return std::make_unique<CFpgaSpiOutputThread>(); }},
    };
    const std::string producer = zelvo::getThreadName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLinks links;
        RecordingSink& sink = links[c.link];
        std::unique_ptr<CBaseOutputThread> thread = c.make();
        ASSERT_TRUE(thread->start());
        // Like the board detection: lone frames, each after the step since the last.
        thread->setOutputFrame(rawOf({.channelType = c.channelType, .debug = "warm-up"}));
        ASSERT_TRUE(sink.waitForCount(1));
        // Named and blocked once at least; then left to block again.
        ASSERT_TRUE(zelvotest::waitUntil([&] { return zelvotest::threadSwitches(c.threadName) > 0; }));
        std::this_thread::sleep_for(5ms);
        // Its blocks: a busy machine may preempt it besides as it ends its pass.
        const long before = zelvotest::threadBlocks(c.threadName);
        constexpr int kLone = 20;
        for (int i = 0; i < kLone; ++i) {
            std::this_thread::sleep_for(1ms);  // longer than the step
            thread->setOutputFrame(rawOf({.channelType = c.channelType, .debug = "lone"}));
            ASSERT_EQ(sink.count(), std::size_t(2 + i));  // written before the call returned
        }
        EXPECT_LE(zelvotest::threadBlocks(c.threadName) - before, 1);
        for (const SentFrame& s : sink.sent()) EXPECT_EQ(s.thread, producer);

        // Not due yet for its interval since the last lone frame: queued, and
        // the thread sends it when it is.
        thread->setOutputFrame(rawOf({.channelType = c.channelType, .intervalMs = 500, .debug = "later"}));
        ASSERT_TRUE(sink.waitForCount(kLone + 2));
        const std::vector<SentFrame> sent = sink.sent();
        EXPECT_EQ(sent.back().sfw->debug, "later");
        EXPECT_EQ(sent.back().thread, c.threadName);
        EXPECT_GE(sent.back().atUs - sent[kLone].atUs, 500'000);
        thread->stop();
    }
}
