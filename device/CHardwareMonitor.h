#pragma once
// The device's own health readings as block 0x89 reports them: temperature,
// a fixed status block, system load and disks, fans and the storage used by
// manual backups and the image library. Readers mark what they reported, so
// later change checks compare against what the hosts were last sent.
//
// The four checks run once a second on the timer thread: each reads its
// files anew (under the data root), stores the readings and queues block 0x89
// (0x9c for the HDMI connector) when the hosts must hear of a change.
//
// Thread-safe: every member takes the monitor's own mutex; the checks and the
// storage updates read files and the disk outside it.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#pragma pack(push, 1)
struct tagSMonitorStatusBlock {
    uint8_t flags = 0x1F;  // low five bits set
    uint16_t values[4] = {550, 150, 550, 0};
};
static_assert(sizeof(tagSMonitorStatusBlock) == 9);

struct tagSDiskUsage {
    uint16_t used = 200;   // 1/100 GiB
    uint16_t total = 400;  // 1/100 GiB
};
static_assert(sizeof(tagSDiskUsage) == 4);

struct tagSFanRecord {
    uint8_t state = 1;  // 1 running
    uint16_t speed = 500;
    uint8_t index = 0;  // the fan's device is number index + 1
    uint8_t unused1 = 0;
    uint16_t maxSpeed = 14000;
    uint8_t unused2 = 0;
};
static_assert(sizeof(tagSFanRecord) == 8);

struct tagSStorageUsage {
    uint8_t valid = 0;      // 1 once computed
    uint16_t used = 0;      // 1/10 MiB
    uint16_t total = 10240; // 1/10 MiB
    uint16_t free = 0;      // 1/10 MiB
};
static_assert(sizeof(tagSStorageUsage) == 7);
#pragma pack(pop)

struct tagSSystemState {
    uint16_t cpuLoad = 1000;  // 1/100 %
    uint16_t cpuFreq = 100;   // 1/100 GHz
    uint16_t memUsed = 100;   // 1/100 GiB
    uint16_t memTotal = 200;  // 1/100 GiB
    uint8_t diskCount = 2;
    std::vector<tagSDiskUsage> disks = std::vector<tagSDiskUsage>(2);
};

struct tagSFanState {
    uint8_t count = 1;
    std::vector<tagSFanRecord> fans = std::vector<tagSFanRecord>(1);
};

// One 32-byte interface record; bytes 0-2 are used.
struct tagSInterfaceRecord {
    uint8_t type = 0;
    uint8_t reserved = 0;  // stays 0
    uint8_t connected = 0; // bit 0
    uint8_t unused[29] = {};
};
static_assert(sizeof(tagSInterfaceRecord) == 32);

struct tagSInterfaceList {
    uint16_t count = 1;
    std::vector<tagSInterfaceRecord> records = std::vector<tagSInterfaceRecord>(1);
};

enum EStorageKind : uint8_t { StorageKind_ManualBackup = 2, StorageKind_ImageLib = 3 };

class CHardwareMonitor {
public:
    using Clock = std::chrono::steady_clock;

    CHardwareMonitor();
    ~CHardwareMonitor();
    CHardwareMonitor(const CHardwareMonitor&) = delete;
    CHardwareMonitor& operator=(const CHardwareMonitor&) = delete;

    // Opens "/dev/pg_fan<index + 1>_device" for each fan, once.
    void registerFanDevices();

    // The checks; each queues its block when the hosts must be told.
    void detectDeviceTempState();
    void detectSystemState();
    void detectDeviceFanState();
    void detectHdmiState();

    // The decisions behind the checks: store the readings, true when a report
    // is due at `now` (the report time then restarts). The temperature, system
    // and fan rules share one last-report time.
    // `reading`: the thermal zone's millidegrees, signed; none when the zone
    // could not be read. Block 0x89 flags none and readings below 1 as failed
    // with a temperature of 0 (its unsigned field holds no sign).
    bool setTempState(std::optional<int64_t> reading, Clock::time_point now = Clock::now());
    bool setSystemState(const tagSSystemState& state, Clock::time_point now = Clock::now());
    bool setDeviceFanState(const tagSFanState& state, Clock::time_point now = Clock::now());
    // Whether block 0x89 goes out after `check` ran with its decision `due`.
    // Only once each of the three checks has run: before that the block
    // would carry start values that were never read. A report that fell due
    // earlier goes out after the last of them.
    enum ECheck : uint8_t { Check_Temp = 1, Check_System = 2, Check_Fans = 4, Check_All = 7 };
    bool reportAfterCheck(ECheck check, bool due);
    // Passes a change of the list to the preview board's video outputs; true
    // when a port changed. Without a preview board nothing is stored.
    bool setDeviceInterfaceInfo(const tagSInterfaceList& list);
    tagSInterfaceList getInterfaceInfo() const;

    // The CPU load (1/100 %) between the previous counters and `line`, a
    // "cpu " line of "/proc/stat"; the counters become the previous ones.
    // False when the line holds no counters.
    bool cpuLoadFromStatLine(const std::string& line, uint16_t& load);

    // Flag byte in bits 0-7, temperature in bits 8-23 (the block's fields).
    uint32_t getTempState() const;
    // The last thermal reading in millidegrees, signed and whole; none before
    // the first reading and while the zone cannot be read.
    std::optional<int64_t> getTemperatureReading() const;
    tagSMonitorStatusBlock getStatusBlock() const;
    tagSSystemState getSystemState() const;
    tagSFanState getFanState() const;
    std::map<uint8_t, tagSStorageUsage> getStorageInfo() const;

    // The current readings become the reported ones.
    void markStateReported();

    // Backup storage, then image-library storage.
    void updateStorageUsage();
    // Kind 2 from the size of the manual backup folder.
    void updateBackupStorageUsage();
    // Kind 3 from the image library's capacity and use (bytes); takes the model lock.
    void updateImageLibStorageUsage();
    // The same two with the byte counts given.
    void setBackupStorageBytes(uint64_t usedBytes);
    void setImageLibStorageBytes(uint64_t totalBytes, uint64_t usedBytes);

    // Free bytes for manual backups (from 1/10 MiB); 0 before the first update.
    uint64_t getBackupStorageSize() const;

private:
    struct SReported {
        uint8_t tempFlags = 0;
        uint16_t temperature = 0;
        tagSMonitorStatusBlock status;
        tagSSystemState system;
        tagSFanState fans;
    };

    // A source that keeps failing is logged when it starts to fail, not at
    // every check.
    enum ESource { Src_Thermal, Src_Stat, Src_CpuFreq, Src_MemInfo, Src_DiskData, Src_DiskRoot, Src_Hdmi, Src_Count };
    bool noteSourceFailed(ESource source);
    void noteSourceOk(ESource source);
    void upload(uint16_t code);

    mutable std::mutex m_mutex;
    Clock::time_point m_lastReport;
    uint64_t m_prevCpu[10] = {};
    bool m_sourceFailing[Src_Count] = {};
    uint8_t m_checksRun = 0;      // ECheck bits
    bool m_reportWaiting = false;  // a report fell due before every check had run
    SReported m_reported;
    // Nothing read yet: failed, 0 (never the start figures of a real reading).
    uint8_t m_tempFlags = 0x02;
    uint16_t m_temperature = 0;
    std::optional<int64_t> m_tempReading;
    const tagSMonitorStatusBlock m_status{};
    tagSSystemState m_system;  // all 0 until read: a figure never read says so
    tagSFanState m_fans;
    std::vector<int> m_fanFds;
    tagSInterfaceList m_interfaces;
    std::map<uint8_t, tagSStorageUsage> m_storage;
};

// The device model's monitor (it lives as long as the model; its own mutex
// guards it, so callers need not hold the model lock to use it).
CHardwareMonitor& hardwareMonitor();

// Number of regular files in the manual backup folder.
size_t getManualBackupCount();
