#include "upgrade/CUpgradeManager.h"

#include <spdlog/spdlog.h>

#include "core/CBaseEvent.h"
#include "upgrade/CFwUpgradeBase.h"

CUpgradeManager::CUpgradeManager() = default;

CUpgradeManager::~CUpgradeManager() { detachEvents(); }

void CUpgradeManager::addRunningUpgrade(const std::shared_ptr<CBaseEvent>& event, uint8_t upgradeType) {
    if (!event) return;
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_runningUpgrades.push_back(event);
    m_upgradeType = upgradeType;
}

void CUpgradeManager::onEventFinished(const std::shared_ptr<CBaseEvent>& event) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_runningUpgrades.remove(event);
    if (m_runningUpgrades.empty()) {
        m_upgradeType = kNoUpgrade;
        spdlog::info("{}: no upgrade running", __func__);
    }
}

uint8_t CUpgradeManager::getUpgradeType() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return m_upgradeType;
}

bool CUpgradeManager::isUpgrading() const {
    std::lock_guard<std::mutex> lock(m_listMutex);
    return !m_runningUpgrades.empty();
}

bool CUpgradeManager::isOutputRestricted() const {
    constexpr int32_t kSystemImageEvent = 7;
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (const auto& event : m_runningUpgrades) {
        if (!event || event->getType() == kSystemImageEvent) continue;
        auto* upgrader = dynamic_cast<CFwUpgradeBase*>(event.get());
        if (upgrader && (upgrader->isFrontPanelFlashing() || upgrader->isPowerBoardFlashing())) return true;
    }
    return false;
}
