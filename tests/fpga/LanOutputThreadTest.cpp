// The raw Ethernet output thread: per-slot queues sent in parallel passes,
// per-slot pacing, the queue-front hint, detection frames kept back while
// transparent receiving-card frames are pending, the auto-detect timer,
// composite groups and progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fpga/CFpgaLanOutputThread.h"
#include "fpga/COutputRawFrame.h"
#include "fpga/COutputSerialFrame.h"
#include "tests/fpga/OutputTestSupport.h"
#include "tests/support/LogCapture.h"

using namespace outputtest;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kDetect = FrameControlType_DETECTRCV_AUTOMATIC;
constexpr int32_t kTransparent = FrameControlType_TRANSPARENT_RCV;

// Frames get increasing sequence numbers as the manager would give them.
int64_t g_tm = 1000;

OutputFramePtr lanOutputFrame(WrapperSpec spec) {
    spec.channelType = FrameChannelType_ATF_LAN;
    FrameWrapperPtr sfw = makeWrapper(spec);
    // Frames of other names write other bytes: the queue drops a pending
    // frame only for a later one that writes the same.
    std::copy_n(spec.debug.begin(), std::min(spec.debug.size(), spec.size), sfw->data.get());
    sfw->tm = g_tm++;
    return std::make_shared<COutputRawFrame>(sfw);
}

struct LanThreadTest : ::testing::Test {
    zelvotest::LogCapture log;
    RecordingLinks links;
    RecordingSink& lan = links[EOutputLink::FpgaLan];
    CFpgaLanOutputThread thread;

    int64_t sentAt(const std::string& name) {
        for (const SentFrame& s : lan.sent()) {
            if (s.sfw->debug == name) return s.atUs;
        }
        ADD_FAILURE() << name << " was not sent";
        return 0;
    }
    std::size_t positionOf(const std::string& name) {
        std::vector<std::string> names = sentNames(lan);
        return std::find(names.begin(), names.end(), name) - names.begin();
    }
};

}  // namespace

TEST_F(LanThreadTest, SlotsArePacedSeparately) {
    // Queued before the thread starts, so they form one parallel frame.
    thread.setOutputFrame(lanOutputFrame({.intervalMs = 20, .slot = 1, .debug = "s1-a"}));
    thread.setOutputFrame(lanOutputFrame({.intervalMs = 20, .slot = 1, .debug = "s1-b"}));
    thread.setOutputFrame(lanOutputFrame({.intervalMs = 20, .slot = 2, .debug = "s2-a"}));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(lan.waitForCount(3));
    EXPECT_GE(sentAt("s1-b") - sentAt("s1-a"), 20000);
    // Slot 2 does not wait behind slot 1.
    EXPECT_LT(positionOf("s2-a"), positionOf("s1-b"));
    EXPECT_EQ(lan.sent()[0].thread, "CFpgaLanOutputT");
}

TEST_F(LanThreadTest, OtherChipsGoInTheSamePasses) {
    for (uint8_t chip : {0, 1}) {
        std::string c = std::to_string(chip);
        thread.setOutputFrame(lanOutputFrame({.slot = 1, .boardType = 0x84, .chipIdx = chip, .debug = "c" + c + "-1"}));
        thread.setOutputFrame(
            lanOutputFrame({.intervalMs = 30, .slot = 1, .boardType = 0x84, .chipIdx = chip, .debug = "c" + c + "-2"}));
    }
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(lan.waitForCount(4));
    // Both chips' first frames go before either chip's second: the passes
    // serve every chip, each paced on its own.
    EXPECT_LT(std::max(positionOf("c0-1"), positionOf("c1-1")), std::min(positionOf("c0-2"), positionOf("c1-2")));
    EXPECT_GE(sentAt("c0-2") - sentAt("c0-1"), 30000);
    EXPECT_GE(sentAt("c1-2") - sentAt("c1-1"), 30000);
}

TEST_F(LanThreadTest, SlotForAllWaitsAfterAnySlotAndEverySlotWaitsAfterIt) {
    // The 0xFFFF frame has the lower tm: it goes alone in the first pass; the
    // slot 3 frame then waits its interval after it.
    thread.setOutputFrame(lanOutputFrame({.slot = 0xFFFF, .boardType = 0x84, .debug = "all"}));
    thread.setOutputFrame(lanOutputFrame({.intervalMs = 15, .slot = 3, .boardType = 0x84, .debug = "s3"}));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(lan.waitForCount(2));
    EXPECT_EQ(sentNames(lan), (std::vector<std::string>{"all", "s3"}));
    EXPECT_GE(sentAt("s3") - sentAt("all"), 15000);

    // A 0xFFFF frame waits after the latest send to any slot of the board.
    thread.setOutputFrame(lanOutputFrame({.slot = 5, .boardType = 0x84, .debug = "s5"}));
    ASSERT_TRUE(lan.waitForCount(3));
    thread.setOutputFrame(lanOutputFrame({.intervalMs = 15, .slot = 0xFFFF, .boardType = 0x84, .debug = "all2"}));
    ASSERT_TRUE(lan.waitForCount(4));
    EXPECT_GE(sentAt("all2") - sentAt("s5"), 15000);

    // Another board type is not held by it.
    thread.setOutputFrame(lanOutputFrame({.intervalMs = 15, .slot = 5, .boardType = 0x80, .debug = "other"}));
    ASSERT_TRUE(lan.waitForCount(5));
}

TEST_F(LanThreadTest, QueueHintFourJumpsToTheFrontOfItsSlot) {
    thread.setOutputFrame(lanOutputFrame({.slot = 2, .debug = "a"}));
    thread.setOutputFrame(lanOutputFrame({.slot = 2, .debug = "b"}));
    thread.setOutputFrame(lanOutputFrame({.slot = 2, .queueHint = 4, .debug = "urgent"}));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(lan.waitForCount(3));
    EXPECT_EQ(sentNames(lan), (std::vector<std::string>{"urgent", "a", "b"}));
}

TEST_F(LanThreadTest, DetectionFrameIsRefusedWhileATransparentFrameIsPending) {
    thread.setOutputFrame(lanOutputFrame({.slot = 1, .controlType = kTransparent, .debug = "transparent"}));
    thread.setOutputFrame(lanOutputFrame({.slot = 2, .controlType = kDetect, .debug = "detect"}));
    EXPECT_EQ(log.count("CFpgaLanOutputThread/setOutputFrame discard cd frame  incompatibleWithAutoDetectRcvFrames exists: 1"),
              1u);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(lan.waitForCount(1));
    // The send is recorded right after the link took the frame.
    EXPECT_TRUE(waitUntil([&] { return thread.getTransparentFrameCount() == 0; }));

    // Once the transparent frame has gone, detection frames pass again.
    thread.setOutputFrame(lanOutputFrame({.slot = 2, .controlType = kDetect, .debug = "detect-again"}));
    ASSERT_TRUE(lan.waitForCount(2));
    EXPECT_EQ(sentNames(lan), (std::vector<std::string>{"transparent", "detect-again"}));
}

TEST_F(LanThreadTest, DetectionFrameQueuedEarlierIsDroppedAtSendTime) {
    thread.setOutputFrame(lanOutputFrame({.slot = 2, .controlType = kDetect, .debug = "detect"}));
    thread.setOutputFrame(lanOutputFrame({.slot = 1, .controlType = kTransparent, .debug = "transparent"}));
    thread.setOutputFrame(lanOutputFrame({.slot = 3, .debug = "param"}));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(lan.waitForCount(2));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sentNames(lan), (std::vector<std::string>{"transparent", "param"}));
    EXPECT_EQ(log.find("CFpgaLanOutputThread isToDiscard discard: COutputRawFrame").size(), 1u);
}

TEST(LanOutputThread, AutoDetectTimerRestartsWithEachTransparentFrame) {
    zelvotest::LogCapture log;
    RecordingLinks links;
    // Far above the 100 ms spacing, so a slow machine cannot let it fire between frames.
    constexpr auto kDelay = 1500ms;
    CFpgaLanOutputThread thread(kDelay.count());
    std::chrono::steady_clock::time_point lastQueued;
    for (int i = 0; i < 3; ++i) {
        if (i) std::this_thread::sleep_for(100ms);
        lastQueued = std::chrono::steady_clock::now();
        thread.setOutputFrame(lanOutputFrame({.slot = 1, .controlType = kTransparent}));
    }
    ASSERT_TRUE(log.waitFor("CC TIME OUT: enter auto detect mode"));
    EXPECT_EQ(log.count("CFpgaLanOutputThread/setDelayToAutoDetectTimer startTimer"), 1u);
    EXPECT_EQ(log.count("CFpgaLanOutputThread/setDelayToAutoDetectTimer restartTimer"), 2u);
    auto timeout = log.find("CFpgaLanOutputThread/timerEvent CC TIME OUT: enter auto detect mode");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_GE(timeout[0].at - lastQueued, kDelay);
    // The mode is set right after the time-out line.
    EXPECT_TRUE(log.waitFor("CFpgaLanOutputThread setOthToRcvMode: from OTH_AUTODETECT_RCV to OTH_AUTODETECT_RCV"));
    EXPECT_EQ(thread.getOthToRcvMode(), CFpgaLanOutputThread::OTH_AUTODETECT_RCV);
    // Fires once: it is disabled until the next transparent frame.
    std::this_thread::sleep_for(kDelay + 100ms);
    EXPECT_EQ(log.count("CC TIME OUT"), 1u);
}

TEST(LanOutputThread, ModeTexts) {
    zelvotest::LogCapture log;
    CFpgaLanOutputThread thread;
    EXPECT_EQ(thread.fpgaLanOutputToRcvEnumToString(0), "OTH_AUTODETECT_RCV");
    EXPECT_EQ(thread.fpgaLanOutputToRcvEnumToString(1), "OTH_INCOMPATIBLE_AUTODETECT_RCV");
    EXPECT_EQ(thread.fpgaLanOutputToRcvEnumToString(7), "");
    EXPECT_EQ(log.find("CFpgaLanOutputThread/fpgaLanOutputToRcvEnumToString: Param not valid", spdlog::level::critical).size(),
              1u);
}

TEST(LanOutputThread, InIncompatibleModeEveryDetectionFrameIsDropped) {
    RecordingLinks links;
    CFpgaLanOutputThread thread;
    ASSERT_TRUE(thread.start());
    thread.setOthToRcvMode(CFpgaLanOutputThread::OTH_INCOMPATIBLE_AUTODETECT_RCV);
    thread.setOutputFrame(lanOutputFrame({.controlType = kDetect, .debug = "detect"}));
    thread.setOutputFrame(lanOutputFrame({.debug = "param"}));
    ASSERT_TRUE(links[EOutputLink::FpgaLan].waitForCount(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sentNames(links[EOutputLink::FpgaLan]), (std::vector<std::string>{"param"}));
}

TEST(LanOutputThread, StopWithNothingPendingEndsTheLoop) {
    zelvotest::LogCapture log;
    CFpgaLanOutputThread thread;
    ASSERT_TRUE(thread.start());
    std::this_thread::sleep_for(10ms);
    thread.stop();
    EXPECT_TRUE(log.contains("CFpgaLanOutputThread/run : run exit"));
    EXPECT_EQ(thread.getRunState(), CBaseOutputThread::RunState_Stopped);
}

TEST_F(LanThreadTest, CompositeGroupSendsOnlyItsNewestFrame) {
    for (const char* name : {"old-1", "old-2", "newest"}) {
        OutputFramePtr frame = lanOutputFrame({.slot = 4, .debug = name});
        frame->setCompositeId(9);
        thread.setOutputFrame(frame);
    }
    thread.setOutputFrame(lanOutputFrame({.slot = 4, .debug = "plain"}));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(lan.waitForCount(2));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sentNames(lan), (std::vector<std::string>{"newest", "plain"}));
}

namespace {

// A composite that reports progress and counts its finish steps.
class ProgressComposite : public CCompostieBaseFrame {
public:
    bool hasProgress() const override { return true; }
    void onFinished() override {
        progressAtFinish = getProgress();
        finished.fetch_add(1);
    }
    std::atomic<int> finished{0};
    std::atomic<int> progressAtFinish{-1};
};

class ProgressFrame : public COutputSerialFrame {
public:
    ProgressFrame(const std::vector<FrameWrapperPtr>& wrappers, std::shared_ptr<CCompostieBaseFrame> composite)
        : COutputSerialFrame(wrappers) {
        m_composite = std::move(composite);
    }
};

}  // namespace

TEST_F(LanThreadTest, ProgressFrameGoesAloneAndFinishesOnceWhenComplete) {
    auto composite = std::make_shared<ProgressComposite>();
    std::vector<FrameWrapperPtr> wrappers;
    for (int i = 0; i < 4; ++i) wrappers.push_back(makeWrapper({.intervalMs = 5, .slot = 6, .debug = "p" + std::to_string(i)}));
    thread.setOutputFrame(lanOutputFrame({.slot = 7, .debug = "before"}));
    thread.setOutputFrame(std::make_shared<ProgressFrame>(wrappers, composite));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(lan.waitForCount(5));
    ASSERT_TRUE(waitUntil([&] { return composite->finished.load() != 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(composite->finished.load(), 1);
    EXPECT_EQ(composite->progressAtFinish.load(), 100);
    EXPECT_TRUE(composite->isFinished());
    // The progress frame went in a parallel frame of its own, first.
    EXPECT_EQ(sentNames(lan), (std::vector<std::string>{"p0", "p1", "p2", "p3", "before"}));
}
