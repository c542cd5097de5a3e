#pragma once
// The two peer applications installed from a package:
// - CRKPreviewBoardUpgrade: a gzip-compressed tar, unpacked in-process into a
//   fresh folder and installed by the package's own "update.sh", run as
//   ". ./update.sh" under /bin/sh in that folder at normal scheduling and
//   within a time limit;
// - CRKImageLibUpgrade: an Android package (a ZIP) copied into the system
//   extension partition between a writable and a read-only remount.
// Each runs once on a pool thread with the simulated 30/60/90 % beside its
// installation step and ends with one report at 100 %.
#include <string>

#include "upgrade/CFwUpgradeBase.h"

class CRKPreviewBoardUpgrade : public CFwUpgradeBase {
public:
    static constexpr int kDefaultScriptLimitSeconds = 300;

    CRKPreviewBoardUpgrade(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                           uint16_t hostSerial, const tagSRequesterLink& requester, CEventCreator* creator);

    void upgrade() override;
    void lockIO(bool lock) override;
    std::string extractUpgradeFile();
    bool upgradeGzip(const std::string& archivePath);

    // How long the package's script may run (seconds).
    static void setScriptLimitSeconds(int seconds);
};

class CRKImageLibUpgrade : public CFwUpgradeBase {
public:
    CRKImageLibUpgrade(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                       uint16_t hostSerial, const tagSRequesterLink& requester, CEventCreator* creator);

    void upgrade() override;
    void lockIO(bool lock) override;
    std::string extractUpgradeFile();
    bool upgradeApk(const std::string& apkPath);
};
