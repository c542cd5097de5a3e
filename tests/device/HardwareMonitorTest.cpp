// The hardware monitor: its checks on fixture files under the data root, the
// report rules behind them and the storage figures the manual backup relies on.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/CConfigure.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"
#include "device/CHardwareMonitor.h"
#include "device/COutputPortSimulator.h"
#include "device/CPreviewBoardSimulator.h"
#include "tests/device/DeviceFixture.h"
#include "tests/support/ModelCallRecorder.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

void writeRootFile(const zelvotest::TempRoot& root, const std::string& fixedPath, const std::string& text) {
    zelvotest::writeDeviceFile(root.at(fixedPath), text);
}

uint16_t tempOf(const CHardwareMonitor& monitor) { return static_cast<uint16_t>(monitor.getTempState() >> 8); }
uint8_t tempFlagsOf(const CHardwareMonitor& monitor) { return static_cast<uint8_t>(monitor.getTempState()); }

}  // namespace

TEST(HardwareMonitor, ChecksReadTheFixtureFilesUnderTheDataRoot) {
    zelvotest::TempRoot root;
    writeRootFile(root, "/sys/devices/virtual/thermal/thermal_zone0/temp", "45000\n");
    writeRootFile(root, "/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq", "1800000\n");
    writeRootFile(root, "/proc/meminfo", "MemTotal:        8000000 kB\nMemFree:         5000000 kB\n");
    writeRootFile(root, "/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    std::filesystem::create_directories(root.at("/data"));
    CHardwareMonitor monitor;

    monitor.detectDeviceTempState();
    EXPECT_EQ(tempOf(monitor), 45000);
    EXPECT_EQ(tempFlagsOf(monitor) & 0x03, 0x01);

    monitor.detectSystemState();
    tagSSystemState state = monitor.getSystemState();
    EXPECT_EQ(state.cpuFreq, 180);
    EXPECT_EQ(state.memUsed, 286);
    EXPECT_EQ(state.memTotal, 762);
    EXPECT_EQ(state.cpuLoad, 2000);  // 200 busy of 1000 since the all-zero start
    ASSERT_EQ(state.diskCount, 2);
    ASSERT_EQ(state.disks.size(), 2u);
    struct statfs fs {};
    ASSERT_EQ(::statfs(root.at("/data/").c_str(), &fs), 0);
    const uint64_t bs = static_cast<uint64_t>(fs.f_bsize);
    auto clamp = [](uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFF)); };
    // Both lie on the test machine's one disk; a few blocks may move between the calls.
    EXPECT_EQ(state.disks[0].total, clamp((bs * 100 * fs.f_blocks) >> 30));
    EXPECT_NEAR(state.disks[0].used, clamp((bs * 100 * (fs.f_blocks - fs.f_bavail)) >> 30), 2);
    EXPECT_EQ(state.disks[1].total, state.disks[0].total);

    // Hotter than the 16-bit field: held at its top, not wrapped to a cool
    // reading. Zero, negative and unreadable readings are failures in the
    // block, with 0 (its unsigned field holds no sign); the reading itself
    // keeps its sign and its whole value, and there is none without a number.
    struct Case {
        const char* text;
        uint16_t temperature;
        uint8_t flagBits;
        std::optional<int64_t> reading;
    } cases[] = {{"70000", 65535, 0x01, 70000}, {"50000", 50000, 0x01, 50000}, {"0", 0, 0x03, 0},
                 {"-1200", 0, 0x03, -1200},     {"", 0, 0x03, std::nullopt},  {"warm", 0, 0x03, std::nullopt},
                 {"9999999999", 65535, 0x01, 9999999999}};
    for (const Case& c : cases) {
        writeRootFile(root, "/sys/devices/virtual/thermal/thermal_zone0/temp", c.text);
        monitor.detectDeviceTempState();
        EXPECT_EQ(tempOf(monitor), c.temperature) << c.text;
        EXPECT_EQ(tempFlagsOf(monitor) & 0x03, c.flagBits) << c.text;
        EXPECT_EQ(monitor.getTemperatureReading(), c.reading) << c.text;
    }

    // A missing source keeps its last figures.
    std::filesystem::remove(root.at("/proc/meminfo"));
    std::filesystem::remove(root.at("/sys/devices/virtual/thermal/thermal_zone0/temp"));
    writeRootFile(root, "/sys/devices/virtual/thermal/thermal_zone0/temp", "45000");
    monitor.detectDeviceTempState();
    std::filesystem::remove(root.at("/sys/devices/virtual/thermal/thermal_zone0/temp"));
    monitor.detectSystemState();
    monitor.detectDeviceTempState();
    EXPECT_EQ(monitor.getSystemState().memUsed, 286);
    // ... but a thermal zone gone is no reading, not the last one.
    EXPECT_EQ(tempOf(monitor), 0);
    EXPECT_EQ(tempFlagsOf(monitor) & 0x03, 0x03);
    EXPECT_EQ(monitor.getTemperatureReading(), std::nullopt);

    // 64 GiB in kB, times 100, is beyond 32 bits.
    writeRootFile(root, "/proc/meminfo", "MemTotal:       67108864 kB\nMemFree:        33554432 kB\n");
    monitor.detectSystemState();
    EXPECT_EQ(monitor.getSystemState().memTotal, 6400);
    EXPECT_EQ(monitor.getSystemState().memUsed, 3200);

    // Figures past 32 bits or past their field are held at its top, never
    // wrapped; a frequency that is no number gives 0.
    struct SystemCase {
        const char* freq;
        const char* meminfo;
        uint16_t cpuFreq, memUsed, memTotal;
    } systemCases[] = {
        {"42950000\n", "MemTotal: 8000000 kB\nMemFree: 5000000 kB\n", 4295, 286, 762},  // 42.95 GHz
        {"99999999999999\n", "MemTotal: 5000000 kB\nMemFree: 8000000 kB\n", 65535, 0, 476},
        {"-1800000\n", "MemTotal: 5497558138880 kB\nMemFree: 0 kB\n", 0, 65535, 65535},
    };
    for (const SystemCase& c : systemCases) {
        writeRootFile(root, "/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq", c.freq);
        writeRootFile(root, "/proc/meminfo", c.meminfo);
        monitor.detectSystemState();
        const tagSSystemState now = monitor.getSystemState();
        EXPECT_EQ(now.cpuFreq, c.cpuFreq) << c.freq;
        EXPECT_EQ(now.memUsed, c.memUsed) << c.meminfo;
        EXPECT_EQ(now.memTotal, c.memTotal) << c.meminfo;
    }
}

// Without its sources the monitor says it has no figures: failed, 0; never
// its start figures as if they had been read.
TEST(HardwareMonitor, NothingReadIsNoFigure) {
    zelvotest::TempRoot root;
    CHardwareMonitor monitor;
    for (int check = 0; check < 2; ++check) {
        EXPECT_EQ(tempFlagsOf(monitor) & 0x02, 0x02);
        EXPECT_EQ(tempOf(monitor), 0);
        EXPECT_EQ(monitor.getTemperatureReading(), std::nullopt);
        const tagSSystemState state = monitor.getSystemState();
        EXPECT_EQ(state.cpuFreq, 0);
        EXPECT_EQ(state.cpuLoad, 0);
        EXPECT_EQ(state.memUsed, 0);
        EXPECT_EQ(state.memTotal, 0);
        monitor.detectDeviceTempState();
        monitor.detectSystemState();
    }
}

TEST(HardwareMonitor, FanSpeedFollowsTheDutyAndAStalledFanStops) {
    zelvotest::TempRoot root;
    writeRootFile(root, "/dev/pg_fan1_device", "0");
    CHardwareMonitor monitor;  // opens the fan device once
    uint8_t duty = 0;
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        duty = CDeviceSimulatorHelper::getInstance()->getProcessorParam().getFanSpeed();
    }
    struct Case {
        const char* pulses;
        uint8_t state;
        uint16_t speed;
    } cases[] = {{"0", 0, 0},
                 {"1234", uint8_t(14000 * duty / 100 >= 60), uint16_t(14000 * duty / 100)},
                 {"0\n", 0, 0}};
    for (const Case& c : cases) {
        writeRootFile(root, "/dev/pg_fan1_device", c.pulses);
        for (int second = 0; second < 2; ++second) {  // a plain file reads the same each second
            monitor.detectDeviceFanState();
            const tagSFanState fans = monitor.getFanState();
            ASSERT_EQ(fans.fans.size(), 1u);
            EXPECT_EQ(fans.fans[0].state, c.state) << c.pulses;
            EXPECT_EQ(+fans.fans[0].speed, c.speed) << c.pulses;
        }
    }
}

TEST(HardwareMonitor, AFanDeviceMissingAtStartIsNeverRead) {
    zelvotest::TempRoot root;
    CHardwareMonitor monitor;
    writeRootFile(root, "/dev/pg_fan1_device", "0");
    monitor.detectDeviceFanState();
    EXPECT_EQ(monitor.getFanState().fans[0].state, 1);
    EXPECT_EQ(+monitor.getFanState().fans[0].speed, 500);
}

TEST(HardwareMonitor, ReportRules) {
    zelvotest::TempRoot root;
    using Clock = CHardwareMonitor::Clock;
    // Temperature: against the reported copy; 15 s since the last report.
    {
        CHardwareMonitor monitor;
        const Clock::time_point t0 = Clock::now();
        ASSERT_TRUE(monitor.setTempState(45000, t0));  // differs from the never-reported zero
        monitor.markStateReported();
        struct Step {
            std::optional<int64_t> reading;
            std::chrono::milliseconds after;
            bool report;
        } steps[] = {
            {45499, 1s, false}, {44501, 2s, false}, {45500, 3s, true},   // +500 reports
            {44500, 4s, true},  {-100, 5s, true},                        // -500; failed, a flag change
            {std::nullopt, 20000ms, false},                            // 15 s after the last report: not more
            {std::nullopt, 20001ms, true},                             // more than 15,000 whole ms
        };
        for (const Step& s : steps) {
            const bool report = monitor.setTempState(s.reading, t0 + s.after);
            EXPECT_EQ(report, s.report) << s.reading.value_or(-1) << " at " << s.after.count();
            if (report) monitor.markStateReported();  // as block 0x89's writer does
        }
    }
    // System: load ±500, frequency ±50, memory used ±10, totals and disks at all.
    {
        CHardwareMonitor monitor;
        const Clock::time_point t0 = Clock::now();
        tagSSystemState base;
        monitor.setSystemState(base, t0);
        monitor.markStateReported();
        struct Change {
            const char* what;
            void (*apply)(tagSSystemState&);
            bool report;
        } changes[] = {
            {"load +499", [](tagSSystemState& s) { s.cpuLoad += 499; }, false},
            {"load +500", [](tagSSystemState& s) { s.cpuLoad += 500; }, true},
            {"freq -49", [](tagSSystemState& s) { s.cpuFreq -= 49; }, false},
            {"freq -50", [](tagSSystemState& s) { s.cpuFreq -= 50; }, true},
            {"mem used +9", [](tagSSystemState& s) { s.memUsed += 9; }, false},
            {"mem used +10", [](tagSSystemState& s) { s.memUsed += 10; }, true},
            {"mem total +1", [](tagSSystemState& s) { s.memTotal += 1; }, true},
            {"disk used +1", [](tagSSystemState& s) { s.disks[1].used += 1; }, true},
            {"disk count", [](tagSSystemState& s) { s.diskCount = 3; }, true},
        };
        for (const Change& c : changes) {
            tagSSystemState state = base;
            c.apply(state);
            EXPECT_EQ(monitor.setSystemState(state, t0 + 1s), c.report) << c.what;
        }
    }
    // Fans: 30 s period, state change, speed ±500; each case after a report at t1.
    struct FanCase {
        const char* what;
        uint8_t state;
        uint16_t speed;
        std::chrono::milliseconds after;
        bool report;
    } fanCases[] = {
        {"same", 1, 500, 1s, false},        {"speed +499", 1, 999, 1s, false},
        {"speed +500", 1, 1000, 1s, true},  {"stopped", 0, 500, 1s, true},
        {"30 s later", 1, 500, 30s, false}, {"30.001 s later", 1, 500, 30001ms, true},
    };
    for (const FanCase& c : fanCases) {
        CHardwareMonitor monitor;
        monitor.markStateReported();
        const tagSFanState base;
        const Clock::time_point t1 = Clock::now() + 31s;
        ASSERT_TRUE(monitor.setDeviceFanState(base, t1));  // the period alone
        tagSFanState state = base;
        state.fans[0].state = c.state;
        state.fans[0].speed = c.speed;
        EXPECT_EQ(monitor.setDeviceFanState(state, t1 + c.after), c.report) << c.what;
    }
}

TEST(HardwareMonitor, CpuLoadFromCounterDifferencesWithWrap) {
    zelvotest::TempRoot root;
    CHardwareMonitor monitor;
    struct Step {
        const char* line;
        uint16_t load;
    } steps[] = {
        {"cpu  100 0 100 800 0 0 0 0 0 0", 2000},
        {"cpu  100 0 100 800 0 0 0 0 0 0", 0},  // nothing moved: total 0
        {"cpu  300 100 100 1000 0 0 0 0 0 0", 6000},
        // user wrapped past 2^64: (2^64 - 1 - 300) + 99, all of the time busy
        {"cpu  99 100 100 1000 0 0 0 0 0 0", 10000},
    };
    for (const Step& s : steps) {
        uint16_t load = 1;
        ASSERT_TRUE(monitor.cpuLoadFromStatLine(s.line, load)) << s.line;
        EXPECT_EQ(load, s.load) << s.line;
    }
    uint16_t load = 7;
    EXPECT_FALSE(monitor.cpuLoadFromStatLine("cpu ", load));
    EXPECT_EQ(load, 7);
}

TEST(HardwareMonitor, BackupRoomAndCountFollowTheBackupFolder) {
    zelvotest::TempRoot root;
    CHardwareMonitor monitor;
    EXPECT_EQ(monitor.getBackupStorageSize(), 0u);  // not measured yet: no room
    EXPECT_EQ(getManualBackupCount(), 0u);

    const std::string dir = CConfigure().getManualBackUpDir();
    for (const char* name : {"a_idx1.zip", "b_idx2.zip"}) {
        std::ofstream file(dir + "/" + name, std::ios::binary);
        file << std::string(1 << 20, 'x');  // 1 MiB each
    }
    monitor.updateBackupStorageUsage();
    EXPECT_EQ(getManualBackupCount(), 2u);
    const auto storage = monitor.getStorageInfo();
    ASSERT_EQ(storage.count(StorageKind_ManualBackup), 1u);
    const tagSStorageUsage& usage = storage.at(StorageKind_ManualBackup);
    EXPECT_EQ(usage.valid, 1);
    EXPECT_EQ(usage.used, 20);  // 1/10 MiB
    EXPECT_EQ(usage.free, 10240 - 20);
    EXPECT_EQ(monitor.getBackupStorageSize(), uint64_t{10220} * 262144 / 25);

    // More used than the total leaves no room rather than wrapping.
    for (uint64_t used : {uint64_t{2} << 30, uint64_t{7} << 30}) {  // 7 GiB passes the 16-bit field
        monitor.setBackupStorageBytes(used);
        EXPECT_EQ(monitor.getBackupStorageSize(), 0u) << used;
    }
}

namespace {

class HdmiMonitorTest : public devtest::ChassisTest {};

}  // namespace

TEST_F(HdmiMonitorTest, ConnectorStateReachesThePreviewBoardPorts) {
    CHardwareMonitor monitor;
    applyStandardSlots();
    CPreviewBoardSimulator* preview = sim->getPreviewBoard(true);
    ASSERT_NE(preview, nullptr);
    const std::vector<CVideoOutputPortSimulator*> ports = preview->getVideoOutputPorts();
    ASSERT_FALSE(ports.empty());
    struct Case {
        const char* text;
        uint8_t connected;
        bool portChanged;
    } cases[] = {
        {"connected\n", 1, true},
        {"connected\n", 1, false},
        {"disconnected\n", 0, true},
        {"", 0, false},  // an empty file reads as disconnected
        {"unknown\nconnected extra\n", 1, true},
        {"\n\n", 0, true},
    };
    for (const Case& c : cases) {
        writeRootFile(root, "/sys/class/drm/card0-HDMI-A-1/status", c.text);
        const uint64_t before = ports[0]->getConnectInfo();
        monitor.detectHdmiState();
        const tagSInterfaceList list = monitor.getInterfaceInfo();
        EXPECT_EQ(list.records[0].type, 0xB0) << c.text;
        EXPECT_EQ(list.records[0].connected, c.connected) << c.text;
        EXPECT_EQ(ports[0]->getConnectInfo() & 1, c.connected) << c.text;
        EXPECT_EQ(ports[0]->getConnectInfo() != before, c.portChanged) << c.text;
    }
}

TEST_F(HdmiMonitorTest, AConnectorChangeGoesToTheHostsThroughTheModelServices) {
    zelvotest::ModelCallRecorder<devtest::RecordingServices> hosts;
    setModelServices(&hosts);
    CHardwareMonitor monitor;
    applyStandardSlots();
    ASSERT_NE(sim->getPreviewBoard(true), nullptr);
    const struct {
        const char* text;
        size_t reports;
    } steps[] = {{"connected\n", 1}, {"connected\n", 0}, {"disconnected\n", 1}};
    for (const auto& step : steps) {
        writeRootFile(root, "/sys/class/drm/card0-HDMI-A-1/status", step.text);
        monitor.detectHdmiState();
        EXPECT_EQ(hosts.take(), zelvotest::Calls(step.reports, "device 9c")) << step.text;
    }
    setModelServices(&services);
}

TEST(HardwareMonitor, NoReportBeforeEveryCheckHasReadItsFigures) {
    zelvotest::TempRoot root;
    using M = CHardwareMonitor;
    CHardwareMonitor monitor;
    // The first temperature reading is due at once, but the system figures
    // are still the start values: the report waits for the other checks.
    EXPECT_FALSE(monitor.reportAfterCheck(M::Check_Temp, true));
    EXPECT_FALSE(monitor.reportAfterCheck(M::Check_Temp, false));
    EXPECT_FALSE(monitor.reportAfterCheck(M::Check_System, false));
    EXPECT_TRUE(monitor.reportAfterCheck(M::Check_Fans, false)) << "the waiting report goes with read figures";
    // From then on each check's own decision counts, once.
    EXPECT_FALSE(monitor.reportAfterCheck(M::Check_Temp, false));
    EXPECT_TRUE(monitor.reportAfterCheck(M::Check_System, true));
    EXPECT_FALSE(monitor.reportAfterCheck(M::Check_Fans, false));

    // Nothing due in the first round: nothing goes.
    CHardwareMonitor quiet;
    for (M::ECheck check : {M::Check_Temp, M::Check_System, M::Check_Fans})
        EXPECT_FALSE(quiet.reportAfterCheck(check, false));
}
