#pragma once
// The capture thread "deviceCaptureThread": about every 10 s it samples the
// board itself (chip temperature, memory, CPU, the file systems "/" and
// "/data", all under the data root) and hands the sample to the handing
// manager, which announces and stores it. Each reading fails on its own,
// giving 0 with a log line; the sample is handed on in any case, a failed
// temperature, CPU or memory reading marked as not read and a disk that
// could not be read left out.
#include <cstdint>
#include <string>

#include "monitor/IDataCaptureBase.h"
#include "monitor/MonitorMessage.h"

class DeviceDataCaptureThread : public IDataCaptureBase {
public:
    static constexpr const char* kThermalFile = "/sys/devices/virtual/thermal/thermal_zone0/temp";
    static constexpr const char* kMemInfoFile = "/proc/meminfo";
    static constexpr const char* kStatFile = "/proc/stat";

    explicit DeviceDataCaptureThread(MonitorDataCaptureManager* owner);
    ~DeviceDataCaptureThread() override;

    // One sample (without the wait).
    SDeviceInfoSample takeSample();
    // CPU busy percent since the previous call (since boot on the first);
    // 0 with `read` (when given) set false when "/proc/stat" holds no counters.
    float getCpuUsage(bool* read = nullptr);

protected:
    void captureLoop() override;

private:
    uint64_t m_prevIdle = 0;   // idle + iowait
    uint64_t m_prevTotal = 0;
};

// The thermal zone's millidegrees / 10; 0 when the file does not open or
// holds no number, and then `read` (when given) is set false.
int32_t readRkChipTemperature(bool* read = nullptr);
// Used memory in percent; total and available (kB) are set when the total was
// read, else `read` (when given) is set false.
float getMemoryUsage(int64_t& total, int64_t& available, bool* read = nullptr);
// Used percent of the file system at `path` (mapped under the data root);
// its size in MiB in `capacityMiB`; `read` (when given) set false when
// `statvfs` fails.
double getSingleDiskInfo(const std::string& path, int64_t& capacityMiB, bool* read = nullptr);
