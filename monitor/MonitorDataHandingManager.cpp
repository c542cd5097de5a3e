/*
 * Passes captured data on to the storage sub-manager, announcing device samples first; without an
 * owner or a storage manager nothing is stored.
 */
#include "monitor/MonitorDataHandingManager.h"

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "monitor/MonitorDataStorageManager.h"
#include "monitor/MonitorManager.h"

void MonitorDataHandingManager::handleDeviceInfo(const SDeviceInfoSample& sample) {
    MonitorMessage::tagMonitorDeviceInfo info;
    static_cast<SDeviceInfoSample&>(info) = sample;
    // Sent before storing, so a subscriber that asks the store during this call still gets the
    // previous sample.
    SelfMessager::send(getMessageTopic(EMessageTopic_MonitorInfoDeviceActivePush), info);
    if (MonitorDataStorageManager* storage = m_owner ? m_owner->getStorageManager() : nullptr)
        storage->storeDeviceInfo(sample);
}

void MonitorDataHandingManager::handleRecvInfo(std::vector<SRcvCardEntry> table) {
    if (MonitorDataStorageManager* storage = m_owner ? m_owner->getStorageManager() : nullptr)
        storage->storeRecvInfo(std::move(table));
}
