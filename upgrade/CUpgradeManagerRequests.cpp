// The host's entry to the front-panel font and logo upgrades. The upgraders
// themselves come with the upgrade subsystem; until then a request is stored
// and logged.
#include <spdlog/spdlog.h>

#include "core/ModelLock.h"
#include "device/CBasicData.h"
#include "device/CDeviceSimulatorHelper.h"
#include "upgrade/CUpgradeManager.h"

void CUpgradeManager::setUpgradeType(uint32_t type) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_upgradeType = static_cast<uint8_t>(type);
}

void CUpgradeManager::setUploadTarget(uint16_t hostSerial, const tagSRequesterLink& requester) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_uploadSerial = hostSerial;
    m_uploadRequester = requester;
}

uint16_t CUpgradeManager::getUploadSerial() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_uploadSerial;
}

void CUpgradeManager::upgradeByType(const std::string& path) {
    const uint8_t type = getUpgradeType();
    switch (type) {
        case 1:
            spdlog::warn("CUpgradeManager/{}: front-panel font upgrade of {} is not available yet", __func__, path);
            break;
        case 2:
            spdlog::warn("CUpgradeManager/{}: front-panel logo upgrade of {} is not available yet", __func__, path);
            break;
        default:
            spdlog::error("error object");
            break;
    }
}

void CUpgradeManager::upgrade(const std::string& path, const std::vector<tagSUpgradeChip>& selection,
                              const std::shared_ptr<tagSRequesterLink>&) {
    spdlog::warn("CUpgradeManager/{}: firmware upgrade of {} chips from {} is not available yet", __func__,
                 selection.size(), path);
    // Nothing runs, so nothing else would clear the claim.
    zelvo::ModelLock lock(zelvo::modelMutex());
    CDeviceSimulatorHelper::getInstance()->setWorkBusy(DeviceWork_FirmwareUpgrade, false);
}
