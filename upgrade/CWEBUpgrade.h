#pragma once
// Stages a new web interface from a package's main-board chip (class 3,
// index 1): a ZIP copied out as "webUpdate.zip", unpacked in-process into a
// fresh folder (every entry must lie under "package/"), checked there for
// completeness and this device's type, the installed "global.config"
// settings merged into the package's, and only then put in place as
// "/data/local/web/package", replacing the staged one as one install a kill
// cannot leave half done (upgrade/StagedInstall.h): a refused package leaves
// the staged one as it was. The package's "upgrade.sh" is not run.
// Runs once on a pool thread; one final report at 100 % in every case.
#include <string>

#include "upgrade/CFwUpgradeBase.h"

class CWEBUpgrade : public CFwUpgradeBase {
public:
    static constexpr uint32_t kDeviceType = 131114;  // 2 * 65536 + 42

    CWEBUpgrade(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block, uint16_t hostSerial,
                const tagSRequesterLink& requester, CEventCreator* creator);

    // At start, before any upgrade: an install a stop cut short is completed,
    // an unfinished check removed (both logged).
    static void completeStage();

    void upgrade() override;
    void lockIO(bool lock) override;
    std::string extractUpgradeFile();
    bool upgradeZip(const std::string& path);
    // The package's "upgrade.config" names this device type.
    bool compareProductType(const std::string& packageDir);
    // Merges the installed settings into the package's "global.config".
    bool renewWebVersionInfo(const std::string& packageDir);
};
