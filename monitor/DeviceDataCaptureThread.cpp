/*
 * Samples the device's temperature, memory, CPU and disk usage and hands each sample to the
 * handing manager. One captureLoop call is one pass: take the sample, deliver it, wait. The
 * readers return 0 on failure, which is also a possible reading, so a separate read flag tells the
 * two apart. CPU usage is the difference between two passes, so the object keeps the previous
 * counters.
 */
#include "monitor/DeviceDataCaptureThread.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "monitor/MonitorDataCaptureManager.h"
#include "monitor/MonitorDataHandingManager.h"
#include "monitor/MonitorLog.h"
#include "monitor/MonitorManager.h"
#include "platform/DeviceRoot.h"

namespace {

constexpr std::chrono::seconds kDeviceCapturePeriod{10};
constexpr size_t kThermalChars = 10;

// The decimal number after the line's first ':' (blanks skipped).
long long valueAfterColon(const std::string& line) {
    // The conversion stops at the unit: "MemTotal:  2048000 kB" gives 2048000. A line without a
    // colon or a number gives 0.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return 0;
    return std::strtoll(line.c_str() + colon + 1, nullptr, 10);
}

}  // namespace

int32_t readRkChipTemperature(bool* read) {
    if (read) *read = false;
    FILE* file = std::fopen(platform::devicePath(DeviceDataCaptureThread::kThermalFile).c_str(), "r");
    if (!file) {
        MONITOR_LOG_LIMITED(spdlog::level::warn, "GetRkChipTemperature open file fail");
        return 0;
    }
    char text[kThermalChars + 1] = {};
    const size_t length = std::fread(text, 1, kThermalChars, file);
    std::fclose(file);
    // At most 10 characters are read into 11, so the terminator always fits.
    text[length] = 0;
    char* end = nullptr;
    const long millidegrees = std::strtol(text, &end, 10);
    // No digits means no reading, so an empty file is told apart from a real 0.
    if (read) *read = end != text;
    // 45230 in the file becomes 4523.
    return static_cast<int32_t>(millidegrees / 10);
}

float getMemoryUsage(int64_t& total, int64_t& available, bool* read) {
    if (read) *read = false;
    std::ifstream in(platform::devicePath(DeviceDataCaptureThread::kMemInfoFile));
    if (!in) {
        MONITOR_LOG_LIMITED(spdlog::level::err, "GetMemoryUsage failed");
        return 0;
    }
    long long memTotal = 0;
    long long memAvailable = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= 9 && line.find("MemTotal:") != std::string::npos) {
            memTotal = valueAfterColon(line);
        } else if (line.size() >= 13 && line.find("MemAvailable:") != std::string::npos) {
            memAvailable = valueAfterColon(line);
            // Reading ends here, so "MemTotal:" has to come first, as it does in Linux's meminfo.
            break;
        }
    }
    // Avoids dividing by zero and leaves the caller's total and available untouched.
    if (memTotal < 1) return 0;
    if (read) *read = true;
    total = memTotal;
    available = memAvailable;
    // With 2000000 in total and 500000 available this gives 75.
    return 100.0f - static_cast<float>(memAvailable) * 100.0f / static_cast<float>(memTotal);
}

double getSingleDiskInfo(const std::string& path, int64_t& capacityMiB, bool* read) {
    capacityMiB = 0;
    if (read) *read = false;
    struct statvfs info {};
    if (::statvfs(platform::devicePath(path).c_str(), &info) != 0) {
        MONITOR_LOG_LIMITED(spdlog::level::err, "GetSingleDiskInfo get info failed");
        return 0;
    }
    if (read) *read = true;
    const uint64_t total = uint64_t(info.f_frsize) * uint64_t(info.f_blocks);
    // f_bfree includes the blocks reserved for root, so the reserve does not count as used.
    const uint64_t free = uint64_t(info.f_frsize) * uint64_t(info.f_bfree);
    // Keeps the unsigned figures from a zero division below. The read flag is already true, so 0
    // percent with capacity 0 counts as a reading.
    if (total <= free) return 0;
    capacityMiB = static_cast<int64_t>(total >> 20);
    const double totalGiB = double(total) / double(1ull << 30);
    const double freeGiB = double(free) / double(1ull << 30);
    // 8 GiB with 2 GiB free gives 75.
    return (totalGiB - freeGiB) / totalGiB * 100.0;
}

DeviceDataCaptureThread::DeviceDataCaptureThread(MonitorDataCaptureManager* owner)
    : IDataCaptureBase(owner, MonitorDataCaptureManager::kDeviceCaptureThread) {}

// Stopped here and not left to the base destructor, because captureLoop uses counters of this
// class that are gone by then.
DeviceDataCaptureThread::~DeviceDataCaptureThread() { stopThread(); }

float DeviceDataCaptureThread::getCpuUsage(bool* read) {
    if (read) *read = false;
    std::ifstream in(platform::devicePath(kStatFile));
    if (!in) return 0;
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    std::string first;
    words >> first;
    // Only the line summing all cores is used; the per-core lines start with "cpu0" and so on.
    if (first != "cpu") return 0;
    uint64_t counters[7] = {};  // user, nice, system, idle, iowait, irq, softirq
    uint64_t total = 0;
    for (uint64_t& counter : counters) {
        if (!(words >> counter)) return 0;
        total += counter;
    }
    if (read) *read = true;
    // Waiting for I/O counts as idle time.
    const uint64_t idle = counters[3] + counters[4];
    const int64_t diff = int64_t(total - m_prevTotal);
    float usage = 0;
    // Busy share of the time since the last reading. If the total goes from 1000 to 1200 and idle
    // from 800 to 950, diff is 200 and (200 + 800 - 950) * 100 / 200 gives 25. Without progress
    // the usage is 0 and nothing is divided.
    if (diff >= 1) usage = static_cast<float>(double(diff + int64_t(m_prevIdle) - int64_t(idle)) * 100.0 / double(diff));
    // Reached only after a complete read: a failed one keeps the old counters, and the next
    // difference covers the longer span.
    m_prevIdle = idle;
    m_prevTotal = total;
    return usage;
}

SDeviceInfoSample DeviceDataCaptureThread::takeSample() {
    SDeviceInfoSample sample;
    sample.temperature = readRkChipTemperature(&sample.temperatureRead);
    sample.memoryUsage = getMemoryUsage(sample.memoryTotal, sample.memoryAvailable, &sample.memoryRead);
    sample.cpuUsage = getCpuUsage(&sample.cpuRead);
    for (const char* path : {"/", "/data"}) {
        int64_t capacity = 0;
        bool read = false;
        const double usage = getSingleDiskInfo(path, capacity, &read);
        if (!read) continue;  // no figure rather than a made-up 0
        // Keyed by the plain path; devicePath is applied only inside getSingleDiskInfo.
        sample.diskUsage[path] = usage;
        sample.diskCapacity[path] = capacity;
    }
    return sample;
}

void DeviceDataCaptureThread::captureLoop() {
    SDeviceInfoSample sample = takeSample();
    if (MonitorDataCaptureManager* manager = owner()) {
        MonitorManager* monitor = manager->getMonitorManager();
        if (MonitorDataHandingManager* handing = monitor ? monitor->getHandingManager() : nullptr)
            handing->handleDeviceInfo(sample);
    }
    // Waiting after the delivery lets the first sample go out without a ten second delay.
    waitNextPass(kDeviceCapturePeriod);
}
