// The monitor manager: what each switch record creates and runs, the delayed
// start of receiving-card capture, and the capture manager's board-change
// subscriber. The receiving-card library is scripted without ports, so every
// receiving-card pass only waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorManager.h"
#include "monitor/RecvDataCaptureThread.h"
#include "tests/monitor/ScriptedRcvCardLibrary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using MonitorMessage::tagMonitorSwitch;

namespace {

// The tests drive a monitor manager with switch records, delayed starts and published messages,
// and watch the result through its capture manager and the captured log. These two names are the
// keys by which the capture manager is asked about a thread. It is asked two separate things:
// whether the thread exists and whether it runs, since a thread can be created and left idle. Log
// lines are counted per action, so the capture is cleared before the action under test wherever
// earlier lines would spoil the count.
constexpr const char* kRecv = MonitorDataCaptureManager::kRecvCaptureThread;
constexpr const char* kDevice = MonitorDataCaptureManager::kDeviceCaptureThread;

// The monitor is declared last and so destroyed first, while the scripted library, the log capture
// and the temporary root still exist for whatever its threads do until they end.
class MonitorManagerTest : public ::testing::Test {
protected:
    bool recvRunning() { return capture()->isCaptureRunning(kRecv); }
    MonitorDataCaptureManager* capture() { return monitor.getCaptureManager(); }

    zelvotest::TempRoot root;
    zelvotest::ScriptedRcvCardLibrary library;
    zelvotest::LogCapture log{spdlog::level::info};
    MonitorManager monitor;
};

TEST_F(MonitorManagerTest, SwitchRecordsCreateAndRunTheirCaptureThreads) {
    struct Case {
        const char* name;
        // The four numbers in a record are, in order, the switch flag and the requests for
        // receiving cards, device and board; the braces at the end hold the custom card list.
        tagMonitorSwitch record;
        bool recv;    // the receiving-card thread exists and runs
        bool device;  // the device thread exists and runs
        bool created;  // the threads asked for exist (without running)
    } cases[] = {
        {"switch-on", MonitorMessage::monitorSwitchOn(), true, true, true},
        {"receiving cards only", {1, 1, 0, 0, {}}, true, false, true},
        {"board capture only", {1, 0, 0, 1, {}}, false, false, false},
        {"capture asked, switch off", {0, 1, 1, 0, {}}, false, false, true},
        {"switch-off", MonitorMessage::monitorSwitchOff(), false, false, false},
    };
    // One manager takes the records one after another, so the cases also check replacement: "board
    // capture only" must remove the receiving-card thread that the record before it created.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        monitor.monitorSwitchFun(c.record);
        const std::string line = "monitorSwitchFun switch flag: " + std::to_string(c.record.switchFlag) +
                                 " enableCaptureRecv: " + std::to_string(c.record.enableCaptureRecv) +
                                 " enableCaptureDevice: " + std::to_string(c.record.enableCaptureDevice) +
                                 " enableCaputreBoard: " + std::to_string(c.record.enableCaputreBoard);
        EXPECT_EQ(log.count(line), 1u);
        // Checked without waiting: the threads must be in their new state when monitorSwitchFun
        // returns.
        EXPECT_EQ(capture()->isCaptureRunning(kRecv), c.recv);
        EXPECT_EQ(capture()->isCaptureRunning(kDevice), c.device);
        // Both conditions are needed. With {1, 1, 0, 0} threads are created, but the device flag
        // is 0, so no device thread may exist; with {0, 1, 1, 0} both exist and neither runs.
        EXPECT_EQ(capture()->hasCaptureThread(kRecv), c.created && c.record.enableCaptureRecv);
        EXPECT_EQ(capture()->hasCaptureThread(kDevice), c.created && c.record.enableCaptureDevice);
    }
}

TEST_F(MonitorManagerTest, DelayedStartActsOnlyAfterASwitchOnWithReceivingCards) {
    struct Case {
        const char* name;
        bool switchFirst;
        tagMonitorSwitch record;
    } cases[] = {
        {"before any switch record", false, {}},
        {"after a switch-off", true, MonitorMessage::monitorSwitchOff()},
        {"after a switch-on without receiving cards", true, {1, 0, 1, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case, because the last switch record is remembered and would
        // decide the next case.
        MonitorManager fresh;
        if (c.switchFirst) fresh.monitorSwitchFun(c.record);
        // The third case has device capture running, so the state before the call is the
        // reference, not a fixed value.
        const bool deviceBefore = fresh.getCaptureManager()->isCaptureRunning(kDevice);
        log.clear();
        fresh.delayStart(6000);
        // Asked right after a call with a delay of 6000 ms, so false means the call was ignored,
        // not that the delay has already run out.
        EXPECT_FALSE(fresh.isDelayedStartPending());
        EXPECT_FALSE(log.contains("stopThread!!!"));
        EXPECT_EQ(fresh.getCaptureManager()->isCaptureRunning(kDevice), deviceBefore);
        EXPECT_FALSE(fresh.getCaptureManager()->hasCaptureThread(kRecv));
    }
}

// Receiving-card capture stops at the first call and comes back the delay
// after the last one; device capture runs throughout.
TEST_F(MonitorManagerTest, DelayedStartRestartsTheDelayAndLeavesDeviceCaptureAlone) {
    constexpr auto kDelay = 400ms;
    monitor.monitorSwitchFun(MonitorMessage::monitorSwitchOn());
    ASSERT_TRUE(recvRunning());
    log.clear();
    monitor.delayStart(int(kDelay.count()));
    EXPECT_FALSE(capture()->hasCaptureThread(kRecv));
    EXPECT_TRUE(capture()->isCaptureRunning(kDevice));
    EXPECT_EQ(log.count("stopThread!!!"), 1u);
    // Taken before the second call, so the delay can be checked from below: a timer still counting
    // from the first call would bring capture back less than 400 ms after this point.
    const auto second = std::chrono::steady_clock::now();
    monitor.delayStart(int(kDelay.count()));
    EXPECT_EQ(log.count("stopThread!!!"), 1u) << "nothing left to stop";
    ASSERT_TRUE(zelvotest::waitUntil([&] { return recvRunning(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - second, kDelay);
    EXPECT_TRUE(capture()->isCaptureRunning(kDevice));
    // Capture can be seen running a moment before the delayed start counts as finished, so the end
    // is waited for on its own before the next call.
    ASSERT_TRUE(zelvotest::waitUntil([&] { return !monitor.isDelayedStartPending(); }));

    // Host traffic after a delayed start has fired pauses capture again.
    log.clear();
    monitor.delayStart(int(kDelay.count()));
    EXPECT_EQ(log.count("stopThread!!!"), 1u);
    EXPECT_FALSE(capture()->hasCaptureThread(kRecv));
    EXPECT_TRUE(zelvotest::waitUntil([&] { return recvRunning(); }));
}

TEST_F(MonitorManagerTest, SwitchOffCancelsAWaitingDelayedStart) {
    monitor.monitorSwitchFun(MonitorMessage::monitorSwitchOn());
    // A minute is far longer than the test needs, so the delayed start is still waiting when the
    // switch-off arrives.
    monitor.delayStart(60000);
    ASSERT_TRUE(monitor.isDelayedStartPending());
    log.clear();
    monitor.monitorSwitchFun(MonitorMessage::monitorSwitchOff());
    // The delayed-start thread has ended (joined) without firing.
    EXPECT_FALSE(monitor.isDelayedStartPending());
    EXPECT_FALSE(capture()->hasCaptureThread(kRecv));
    EXPECT_FALSE(capture()->hasCaptureThread(kDevice));
    // A delayed start that fires hands the card list to the new thread and logs this line; its
    // absence shows that the wait was cancelled and not cut short into a start.
    EXPECT_FALSE(log.contains("setCustomCaptureRecvInfo"));
}

// A switch-on hands its list to the new thread at once; a later delayed
// start hands the same list again.
TEST_F(MonitorManagerTest, TheSwitchListIsHandedOnByTheDelayedStart) {
    tagMonitorSwitch on = MonitorMessage::monitorSwitchOn();
    on.customRecvInfo = {{1, 0, 4}, {1, 1, 4}};
    monitor.monitorSwitchFun(on);
    // The 2 is the number of list entries. The switch-on logs it before returning, so no wait is
    // needed here, unlike after the delayed start.
    EXPECT_EQ(log.count("setCustomCaptureRecvInfo customRecvInfos:2"), 1u);
    // The hand-on's line is limited to one a second: a capture of its own.
    log.clear();
    monitor.delayStart(50);
    ASSERT_TRUE(log.waitFor("setCustomCaptureRecvInfo customRecvInfos:2", 1));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return recvRunning(); }));
}

TEST_F(MonitorManagerTest, APublishedSwitchRecordReachesTheManager) {
    // This goes through the message topic instead of a direct call, so the test waits for the log
    // line and the running thread rather than checking at once.
    SelfMessager::publish(getMessageTopic(EMessageTopic_MonitorSwitch), MonitorMessage::monitorSwitchOn());
    ASSERT_TRUE(log.waitFor("monitorSwitchFun switch flag: 1"));
    ASSERT_TRUE(zelvotest::waitUntil([&] { return recvRunning(); }));
}

TEST_F(MonitorManagerTest, DestroyingTheManagerEndsAWaitingDelayedStart) {
    const auto begin = std::chrono::steady_clock::now();
    {
        // The inner block makes the destructor run inside the measured time. With a delay of ten
        // minutes, finishing within 60 s is possible only if the wait is broken off.
        MonitorManager manager;
        manager.monitorSwitchFun(MonitorMessage::monitorSwitchOn());
        manager.delayStart(600000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s) << "the destructor waited for the delay";
    destroyMonitorManager(nullptr);
}

TEST_F(MonitorManagerTest, BoardChangesMakeTheReceivingCardThreadSearchAgain) {
    const std::string topic = getMessageTopic(EMessageTopic_MonitorBoardChange);
    struct Case {
        const char* name;
        bool withThread;
        // Only the lowest bit counts: 1 and 3 have it set and ask for a new search, 2 does not.
        uint8_t flag;
        bool searchAgain;
    } cases[] = {
        {"change with the thread", true, 1, true},
        {"other bits with the thread", true, 3, true},
        {"flag clear", true, 2, false},
        {"no receiving-card thread", false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Switch flag 0 with receiving cards asked for gives a thread that exists but does not
        // run. That is enough for the subscriber, and no capture pass can change the search flag
        // before it is checked.
        monitor.monitorSwitchFun(c.withThread ? tagMonitorSwitch{0, 1, 0, 0, {}} : tagMonitorSwitch{});
        // The search flag is static and outlives the thread, so a value left by the case before
        // would hide a missing update.
        RecvDataCaptureThread::setDetectBoardAgain(false);
        log.clear();
        MonitorMessage::tagMonitorBoardChange change{c.flag, 0, 0};
        // The checks follow with no wait, so they rely on send having run the subscriber by the
        // time it returns.
        SelfMessager::send(topic, change);
        EXPECT_EQ(RecvDataCaptureThread::isDetectBoardAgain(), c.searchAgain);
        EXPECT_EQ(log.contains("MonitorDataCaptureManager::boardChangeMsg"), c.searchAgain);
    }
}

}  // namespace
