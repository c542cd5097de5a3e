#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "core/ApplicationParts.h"
#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulator.h"
#include "device/CDeviceSimulatorHelper.h"
#include "params/files/CParamBackUp.h"
#include "tests/support/JoiningThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// Local time in the test's zone (UTC+8, no daylight saving).
int64_t local(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

SAutoBackUpSchedule schedule(uint8_t frequency, uint32_t hour, uint64_t start = 0) {
    SAutoBackUpSchedule s;
    s.power = 1;
    s.frequency = frequency;
    s.timeOfDay = hour;
    s.startTime = start;
    return s;
}

}  // namespace

// The test's time zone for as long as it lives.
struct FixedZone {
    FixedZone() {
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    ~FixedZone() {
        unsetenv("TZ");
        tzset();
    }
};

TEST(ParamBackUp, NextBackupFromNow) {
    FixedZone zone;
    const struct {
        uint8_t frequency;
        int64_t now;
        int64_t next;
    } cases[] = {
        {1, local(2024, 3, 5, 1), local(2024, 3, 5, 2)},     // today's time still to come
        {1, local(2024, 3, 5, 3), local(2024, 3, 6, 2)},     // passed: tomorrow
        {1, local(2024, 3, 31, 3), local(2024, 4, 1, 2)},    // over the month end
        {3, local(2024, 3, 5, 1), local(2024, 3, 8, 2)},     // other frequencies always move ahead
        {7, local(2024, 12, 30, 5), local(2025, 1, 6, 2)},
        {0, local(2024, 3, 5, 1), CParamBackUp::kNoAutoBackUp},  // no schedule: never due
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CParamBackUp::nextAutoBackUpTime(schedule(c.frequency, 2), c.now), c.next) << int(c.frequency);
    }
    // Minute and second come from the packed time of day.
    EXPECT_EQ(CParamBackUp::nextAutoBackUpTime(schedule(1, 2 | 30 << 8 | 15 << 16), local(2024, 3, 5, 1)),
              local(2024, 3, 5, 2, 30, 15));
}

TEST(ParamBackUp, NextBackupFromTheScheduleStart) {
    FixedZone zone;
    const int64_t now = local(2024, 3, 20, 10);
    const struct {
        uint8_t frequency;
        int64_t start;
        int64_t next;
    } cases[] = {
        {7, local(2024, 3, 10, 9), local(2024, 3, 24, 2)},  // 10 days back: start day + 14 days
        {1, local(2024, 3, 20, 1), local(2024, 3, 21, 2)},
        {1, local(2024, 3, 20, 9), local(2024, 3, 21, 2)},
        {2, local(1971, 1, 1, 0), local(2024, 3, 21, 2)},   // years back, still exact
        {0, local(2024, 3, 10, 9), CParamBackUp::kNoAutoBackUp},
        {1, local(2024, 3, 25, 0), 0},                       // a start in the future keeps the current time
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CParamBackUp::nextAutoBackUpTimeFromStart(schedule(c.frequency, 2, uint64_t(c.start)), now, 0),
                  c.next)
            << int(c.frequency) << " " << c.start;
    }
}

TEST(ParamBackUp, FlagsStartAsTheLoaderExpects) {
    CParamBackUp backUp;
    EXPECT_EQ(backUp.getSkipImageLibLoad(), 1);
    EXPECT_FALSE(backUp.isBackupComplete());
    EXPECT_EQ(backUp.getNextAutoBackUpTime(), 0);
    EXPECT_EQ(getBackUpFileId(makeBackUpFileKey(0x101, 42)), 42u);
    EXPECT_EQ(getBackUpFileType(makeBackUpFileKey(0x101, 42)), EBackUpFileType_Manual) << "only the low byte counts";
}

TEST(ParamBackUp, WaitForTheExportFileEndsWhenItIsReady) {
    CParamBackUp backUp;
    zelvotest::JoiningThread exporter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        backUp.setBackupComplete(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(backUp.waitBackupFileFinish());
    exporter.join();
    EXPECT_TRUE(backUp.isBackupComplete());
    // Far below the whole wait (kBackupWaitPasses seconds), however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ParamBackUp, WaitForTheExportFileEndsWhenTheThreadStopsAndLaterRequestsAreRefused) {
    CParamBackUp backUp;
    zelvotest::JoiningThread stopper([&] { backUp.stop(); });
    EXPECT_FALSE(backUp.waitBackupFileFinish());
    stopper.join();
    EXPECT_EQ(backUp.setBackUpFileRequest(EParamBackUpType_Export, makeBackUpFileKey(1, 3)),
              EBackUpRequestResult::Stopped);
    EXPECT_FALSE(backUp.isBusy());
}

// The thread stops only after the final save: a request it began after the
// service's stop (a manual backup, seconds of saving and zipping) held the
// exit. The one running ends as it does; the next waits and is dropped.
TEST(ParamBackUp, NoRequestBeginsOnceTheServiceStops) {
    zelvotest::LogCapture captured;
    CParamBackUp backUp;
    backUp.start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> began{false}, later{false};
    backUp.queueJob("held", [&began, released] {
        began = true;
        released.wait();
    });
    backUp.queueJob("later", [&later] { later = true; });
    ASSERT_TRUE(zelvotest::waitUntil([&] { return began.load(); }));
    requestServiceStop();
    release.set_value();
    EXPECT_TRUE(captured.waitFor("the service stops, 1 requests wait for the stop"));
    backUp.stop();
    clearServiceStop();
    EXPECT_FALSE(later.load());
    EXPECT_TRUE(captured.contains("1 requests not begun are dropped at the stop"));
}

// A main loop that starts clears the stop (one process runs many in
// turn): the thread parked at the stop goes on with the requests queued
// after it, however near its pass came to the stop (here, its own request
// asks for the stop, so the next pass always finds it).
TEST(ParamBackUp, RequestsBeginAgainOnceAStartingMainLoopClearsTheStop) {
    zelvotest::LogCapture captured;
    std::promise<void> ran;
    CParamBackUp backUp;
    backUp.start();
    backUp.queueJob("stops", [] { requestServiceStop(); });
    ASSERT_TRUE(captured.waitFor("the service stops, 0 requests wait for the stop"));
    clearServiceStop();
    backUp.queueJob("after", [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the thread still waits for a stop that was cleared";
    backUp.stop();
}

TEST(ParamBackUp, SchedulesFromTheBasicParametersWithItsOwnClock) {
    FixedZone zone;
    CDeviceSimulator::resetInstanceForTesting();
    // The test plays the parameter loader, which holds the model lock.
    zelvo::ModelLock lock(zelvo::modelMutex());
    CBasicData& data = CDeviceSimulatorHelper::getInstance()->getProcessorParam();
    data.setDataBackupParam(1, 1, 2);
    data.setDataBackupStartTime(uint64_t(local(2024, 3, 1, 9)));
    CParamBackUp backUp;
    backUp.setClock([] { return local(2024, 3, 5, 3); });
    backUp.calcNextAutoBackUpTimeFromStart();
    EXPECT_EQ(backUp.getNextAutoBackUpTime(), local(2024, 3, 6, 2));
    backUp.setClock([] { return local(2024, 3, 5, 1); });
    backUp.calcNextAutoBackUpTime();
    EXPECT_EQ(backUp.getNextAutoBackUpTime(), local(2024, 3, 5, 2));
    data.setDataBackupParam(1, 0, 2);
    backUp.calcNextAutoBackUpTime();
    EXPECT_EQ(backUp.getNextAutoBackUpTime(), CParamBackUp::kNoAutoBackUp) << "frequency 0: no schedule";
    CDeviceSimulator::resetInstanceForTesting();
}
