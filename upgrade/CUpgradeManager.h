#pragma once
// The firmware upgrade manager of the application object. It creates the
// upgrade events, keeps those under way and the kind of the running upgrade
// (255 = none), and hears from the worker pool when each one finished. The
// upgraders themselves are added by the upgrade subsystem. Thread-safe.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CEventCreator.h"
#include "device/IUpgradeFileManager.h"
#include "media/RequesterLink.h"

class CBaseEvent;

class CUpgradeManager : public CEventCreator {
public:
    static constexpr uint8_t kNoUpgrade = 255;

    CUpgradeManager();
    ~CUpgradeManager() override;

    // Notes an upgrade event this manager posted, of the given kind.
    void addRunningUpgrade(const std::shared_ptr<CBaseEvent>& event, uint8_t upgradeType);
    // Drops the finished upgrade; with none left the manager is idle again.
    void onEventFinished(const std::shared_ptr<CBaseEvent>& event) override;

    uint8_t getUpgradeType() const;
    bool isUpgrading() const;
    // True while a running upgrader (other than the system-image one, event
    // type 7) flashes the front panel or the power board: the output path
    // then keeps every other frame off those two links.
    bool isOutputRestricted() const;

    // The host's single-file upgrades: the type (0 firmware package, 1
    // front-panel font, 2 front-panel logo) and where progress goes, then
    // the upgrade of one file by the stored type.
    void setUpgradeType(uint32_t type);
    void setUploadTarget(uint16_t hostSerial, const tagSRequesterLink& requester);
    void upgradeByType(const std::string& path);
    // The firmware-package upgrade of the selected chips from the staged
    // package (type 0). The caller has claimed busy kind 2; the upgrade
    // clears it when it ends.
    void upgrade(const std::string& path, const std::vector<tagSUpgradeChip>& selection,
                 const std::shared_ptr<tagSRequesterLink>& requester);
    uint16_t getUploadSerial() const;

private:
    mutable std::mutex m_listMutex;
    uint8_t m_upgradeType = kNoUpgrade;
    std::list<std::shared_ptr<CBaseEvent>> m_runningUpgrades;
    uint16_t m_uploadSerial = 0;
    tagSRequesterLink m_uploadRequester;
};
