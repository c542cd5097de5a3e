// Device capture: each reading over fixture files under the data root, and a
// sample taken by the running thread reaching the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "monitor/DeviceDataCaptureThread.h"
#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"
#include "tests/monitor/ScriptedRcvCardLibrary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

class DeviceCaptureTest : public ::testing::Test {
protected:
    // Writes the file at its device path, or removes it for null.
    void fixture(const char* devicePath, const char* content) {
        // Removing a file that is not there is no error, so a null case may come first, before
        // anything was written.
        if (content)
            zelvotest::writeFile(root.at(devicePath), content);
        else
            std::filesystem::remove(root.at(devicePath));
    }

    // The readers take no file path, so a test places its content at the device path under this
    // root before it calls them.
    zelvotest::TempRoot root;
    zelvotest::LogCapture log{spdlog::level::info};
};

TEST_F(DeviceCaptureTest, ChipTemperatureIsHundredthsOfADegree) {
    // The file's figure is divided by ten: 45000 becomes 4500, and the sign is kept. The longest
    // text gives what its first ten digits give, 1234567890 / 10 = 123456789, which still fits the
    // 32-bit result.
    struct Case {
        const char* content;
        int32_t temperature;
    } cases[] = {{nullptr, 0}, {"45000", 4500}, {"45000\n", 4500}, {"-5000\n", -500}, {"12345678901234", 123456789}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        fixture(DeviceDataCaptureThread::kThermalFile, c.content);
        log.clear();
        EXPECT_EQ(readRkChipTemperature(), c.temperature);
        // A missing file also reads as 0, so the single warning is what tells it from a real zero.
        // The log is cleared for each case to keep this count its own.
        EXPECT_EQ(log.find("GetRkChipTemperature open file fail", spdlog::level::warn).size(), c.content ? 0u : 1u);
    }
}

TEST_F(DeviceCaptureTest, MemoryUsageFromTotalAndAvailable) {
    // Usage is the part of the total that is not available: (2000 - 500) / 2000 = 75 %. Without
    // MemAvailable the available figure is 0 and usage 100 %, still a reading; without MemTotal
    // there is none.
    struct Case {
        const char* name;
        const char* content;
        float usage;
        int64_t total;      // -1: left as it was (and no reading)
        int64_t available;  // -1: left as it was
    } cases[] = {
        {"both", "MemTotal:        2000 kB\nMemFree:  5 kB\nMemAvailable:     500 kB\n", 75.0f, 2000, 500},
        {"no available figure", "MemTotal: 2000 kB\nMemFree: 5 kB\n", 100.0f, 2000, 0},
        {"past 32 bits", "MemTotal: 8589934592 kB\nMemAvailable: 4294967296 kB\n", 50.0f, 8589934592, 4294967296},
        {"no total", "MemFree: 5 kB\nMemAvailable: 500 kB\n", 0.0f, -1, -1},
        {"no file", nullptr, 0.0f, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture(DeviceDataCaptureThread::kMemInfoFile, c.content);
        log.clear();
        // Starting at -1 tells a figure left alone from one written as 0, as the available figure
        // is when its line is missing.
        int64_t total = -1;
        int64_t available = -1;
        bool read = false;
        EXPECT_FLOAT_EQ(getMemoryUsage(total, available, &read), c.usage);
        EXPECT_EQ(read, c.total != -1);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(available, c.available);
        // Only a file that cannot be opened logs this error; one without MemTotal fails through
        // `read` alone.
        EXPECT_EQ(log.find("GetMemoryUsage failed", spdlog::level::err).size(), c.content ? 0u : 1u);
    }
}

// The figure is the busy share since the previous reading; a first line that
// is not the whole-CPU line gives 0 and keeps the previous counts.
TEST_F(DeviceCaptureTest, CpuUsageSinceThePreviousReading) {
    // One object serves all the steps, since it holds the counts the next reading is compared
    // with; the order of the steps matters.
    DeviceDataCaptureThread thread(nullptr);
    // The fourth and fifth counters are both idle time. The first line has 80 idle of 100, so 20 %
    // busy. The third step adds 100 in total, 70 of them idle: 30 %. The three lines refused after
    // it leave its counts in place, so the later full line compares 300 with 200 and finds all 100
    // new ticks idle.
    struct Step {
        const char* content;
        float usage;
        bool read;
    } steps[] = {
        {"cpu  10 0 10 70 10 0 0 0\ncpu0 1 1 1 1 1 1 1\n", 20.0f, true},  // since boot
        {"cpu  10 0 10 70 10 0 0 0\n", 0.0f, true},                      // no progress
        {"cpu  40 0 10 130 20 0 0 0\n", 30.0f, true},
        {"intr 1 2 3\n", 0.0f, false},
        {"cpu0 90 0 10 140 20 0 0 0\n", 0.0f, false},
        {"cpu  40 0 10\n", 0.0f, false},  // cut short: no counters to compare
        {"cpu  40 0 10 210 40 0 0 0\n", 0.0f, true},  // all idle since the kept counts
        {nullptr, 0.0f, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.content ? s.content : "no file");
        fixture(DeviceDataCaptureThread::kStatFile, s.content);
        // Starts as the opposite of what is expected, so the call has to set it in both outcomes.
        bool read = !s.read;
        EXPECT_FLOAT_EQ(thread.getCpuUsage(&read), s.usage);
        EXPECT_EQ(read, s.read);
    }
}

TEST_F(DeviceCaptureTest, DiskUsageOfAFileSystem) {
    std::filesystem::create_directories(root.at("/data"));
    for (const char* path : {"/", "/data"}) {
        SCOPED_TRACE(path);
        int64_t capacity = -1;
        const double used = getSingleDiskInfo(path, capacity);
        // The figures come from the real file system under the temporary root, so only their range
        // can be checked.
        EXPECT_GT(capacity, 0);
        EXPECT_GT(used, 0.0);
        EXPECT_LE(used, 100.0);
    }
    // Unlike the memory reading, a failed disk reading overwrites its output: the capacity goes
    // from -1 to 0.
    int64_t capacity = -1;
    bool read = true;
    EXPECT_EQ(getSingleDiskInfo("/no/such/folder", capacity, &read), 0.0);
    EXPECT_EQ(capacity, 0);
    EXPECT_FALSE(read);
    // The log was not cleared since the start, so this also shows that the two good paths logged
    // no failure.
    EXPECT_EQ(log.find("GetSingleDiskInfo get info failed", spdlog::level::err).size(), 1u);
}

TEST_F(DeviceCaptureTest, TheRunningThreadStoresItsSample) {
    zelvotest::ScriptedRcvCardLibrary library;
    std::filesystem::create_directories(root.at("/data"));
    // The fixtures are in place before the switch goes on, because the thread's first pass may
    // read them at once.
    fixture(DeviceDataCaptureThread::kThermalFile, "45000\n");
    fixture(DeviceDataCaptureThread::kMemInfoFile, "MemTotal: 4000 kB\nMemAvailable: 1000 kB\n");
    fixture(DeviceDataCaptureThread::kStatFile, "cpu  10 0 10 70 10 0 0 0\n");
    MonitorManager monitor;
    monitor.monitorSwitchFun(MonitorMessage::tagMonitorSwitch{1, 0, 1, 0, {}});
    MonitorDeviceInfoStore& store = *monitor.getStorageManager()->getDeviceInfoStore();
    SDeviceInfoSample sample;
    // Temperature 0 stands for "nothing stored yet", so the thermal fixture must not read as 0.
    ASSERT_TRUE(zelvotest::waitUntil([&] {
        store.get(sample);
        return sample.temperature != 0;
    }));
    EXPECT_EQ(sample.temperature, 4500);
    EXPECT_FLOAT_EQ(sample.memoryUsage, 75.0f);
    EXPECT_EQ(sample.memoryTotal, 4000);
    EXPECT_EQ(sample.memoryAvailable, 1000);
    // This is the share since boot, which only the first pass gives: a second pass over the
    // unchanged file would find no progress and store 0.
    EXPECT_FLOAT_EQ(sample.cpuUsage, 20.0f);
    ASSERT_EQ(sample.diskCapacity.size(), 2u);
    EXPECT_GT(sample.diskCapacity["/"], 0);
    EXPECT_GT(sample.diskCapacity["/data"], 0);
    ASSERT_EQ(sample.diskUsage.size(), 2u);

    // A stop ends the wait of the pass; the sample stays readable.
    monitor.monitorSwitchFun(MonitorMessage::monitorSwitchOff());
    // Checked without waiting: the thread must be gone by the time the switch-off returns.
    EXPECT_FALSE(monitor.getCaptureManager()->hasCaptureThread(MonitorDataCaptureManager::kDeviceCaptureThread));
    EXPECT_EQ(log.count("stopThread!!!"), 1u);
    // The store belongs to the monitor and not to the capture thread, so the reference is still
    // valid here.
    store.get(sample);
    EXPECT_EQ(sample.temperature, 4500);
}

}  // namespace
