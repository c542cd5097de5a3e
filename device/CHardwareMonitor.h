#pragma once
// The device's own health readings as block 0x89 reports them: temperature,
// a fixed status block, system load and disks, fans and the storage used by
// manual backups and the image library. Readers mark what they reported, so
// later change checks compare against what the hosts were last sent.
//
// Thread-safe: every member takes the monitor's own mutex; the storage
// updates measure the disk outside it.
#include <cstdint>
#include <map>
#include <mutex>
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

enum EStorageKind : uint8_t { StorageKind_ManualBackup = 2, StorageKind_ImageLib = 3 };

class CHardwareMonitor {
public:
    // Flag byte in bits 0-7, temperature in bits 8-23.
    uint32_t getTempState() const;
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

    mutable std::mutex m_mutex;
    SReported m_reported;
    uint8_t m_tempFlags = 1;
    uint16_t m_temperature = 3000;
    const tagSMonitorStatusBlock m_status{};
    tagSSystemState m_system;
    tagSFanState m_fans;
    std::map<uint8_t, tagSStorageUsage> m_storage;
};

// Number of regular files in the manual backup folder.
size_t getManualBackupCount();
