#include "device/CHardwareMonitor.h"

#include <algorithm>

#include "core/CConfigure.h"
#include "core/FileUtils.h"
#include "core/ModelLock.h"
#include "device/CDeviceSimulatorHelper.h"

namespace {

// Bytes to 1/10 MiB, rounded; held at the field's top rather than wrapped
// (a wrapped figure would show room where there is none).
uint16_t tenthsOfMiB(uint64_t bytes) {
    if (bytes == 0) return 0;
    if (bytes > (uint64_t{1} << 40)) return 0xFFFF;
    return static_cast<uint16_t>(std::min<uint64_t>((bytes * 10 + 524288) >> 20, 0xFFFF));
}

void fill(tagSStorageUsage& entry, uint16_t used) {
    entry.valid = 1;
    entry.used = used;
    entry.free = entry.total > used ? static_cast<uint16_t>(entry.total - used) : 0;
}

}  // namespace

uint32_t CHardwareMonitor::getTempState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return uint32_t{m_tempFlags} | uint32_t{m_temperature} << 8;
}

tagSMonitorStatusBlock CHardwareMonitor::getStatusBlock() const { return m_status; }

tagSSystemState CHardwareMonitor::getSystemState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_system;
}

tagSFanState CHardwareMonitor::getFanState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fans;
}

std::map<uint8_t, tagSStorageUsage> CHardwareMonitor::getStorageInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_storage;
}

void CHardwareMonitor::markStateReported() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reported.tempFlags = m_tempFlags;
    m_reported.temperature = m_temperature;
    m_reported.status = m_status;
    m_reported.system = m_system;
    m_reported.fans = m_fans;
}

void CHardwareMonitor::updateStorageUsage() {
    updateBackupStorageUsage();
    updateImageLibStorageUsage();
}

void CHardwareMonitor::updateBackupStorageUsage() {
    setBackupStorageBytes(zelvo::getDirSize(CConfigure().getManualBackUpDir()));
}

void CHardwareMonitor::updateImageLibStorageUsage() {
    uint64_t total = 10240, used = 0;  // a library that is not ready
    {
        zelvo::ModelLock lock(zelvo::modelMutex());
        CDeviceSimulatorHelper::getInstance()->getProcessorParam().getImageLibInfo().getImageLibStorageCapacity(total,
                                                                                                                used);
    }
    setImageLibStorageBytes(total, used);
}

void CHardwareMonitor::setBackupStorageBytes(uint64_t usedBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    fill(m_storage[StorageKind_ManualBackup], tenthsOfMiB(usedBytes));
}

void CHardwareMonitor::setImageLibStorageBytes(uint64_t totalBytes, uint64_t usedBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    tagSStorageUsage& entry = m_storage[StorageKind_ImageLib];
    entry.total = tenthsOfMiB(totalBytes);
    fill(entry, tenthsOfMiB(usedBytes));
}

uint64_t CHardwareMonitor::getBackupStorageSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_storage.find(StorageKind_ManualBackup);
    return it == m_storage.end() ? 0 : uint64_t{it->second.free} * 262144 / 25;
}

size_t getManualBackupCount() { return zelvo::listRegularFiles(CConfigure().getManualBackUpDir()).size(); }
