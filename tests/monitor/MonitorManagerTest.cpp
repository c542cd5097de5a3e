#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "monitor/MonitorManager.h"

using namespace std::chrono_literals;

namespace {

MonitorMessage::tagMonitorSwitch switches(uint8_t monitor, uint8_t rcv) {
    MonitorMessage::tagMonitorSwitch value;
    value.monitorSwitch = monitor;
    value.rcvCaptureSwitch = rcv;
    value.deviceCaptureSwitch = 1;
    value.boardCaptureSwitch = 0;
    return value;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10000ms) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(MonitorManager, DelayedStartPausesReceivingCardCaptureForTheDelay) {
    MonitorManager* manager = createMonitorManager();
    manager->monitorSwitchFun(switches(1, 1));
    EXPECT_TRUE(manager->isRcvCaptureEnabled());
    EXPECT_TRUE(manager->isDeviceCaptureEnabled());
    EXPECT_FALSE(manager->isBoardCaptureEnabled());

    auto begin = std::chrono::steady_clock::now();
    manager->delayStart(150);
    EXPECT_FALSE(manager->isRcvCaptureEnabled());
    // A second call restarts the delay instead of adding a second thread.
    manager->delayStart(150);
    ASSERT_TRUE(waitFor([&] { return manager->isRcvCaptureEnabled(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 145ms);
    destroyMonitorManager(manager);
    destroyMonitorManager(nullptr);
}

TEST(MonitorManager, DelayedStartDoesNothingUnlessBothSwitchesAreOn) {
    MonitorManager manager;
    manager.monitorSwitchFun(switches(0, 1));
    manager.delayStart(10);
    EXPECT_TRUE(manager.isRcvCaptureEnabled());
    manager.monitorSwitchFun(switches(1, 0));
    manager.delayStart(10);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(manager.isRcvCaptureEnabled());
}

TEST(MonitorManager, DestroyedDuringADelayReturnsAtOnce) {
    auto begin = std::chrono::steady_clock::now();
    {
        MonitorManager manager;
        manager.monitorSwitchFun(switches(1, 1));
        manager.delayStart(60000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

}  // namespace
