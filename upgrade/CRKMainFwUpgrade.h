#pragma once
// Stages a new main program from a package's main-board chip (class 3,
// index 0): the image, a gzip-compressed tar, is copied out beside the
// update folder, unpacked in-process into a fresh folder, checked there
// ("update.sh" present, every program file's 64-byte version trailer made
// for this processor) and only then are "update.sh" and "program/" moved
// into the update folder, replacing their namesakes, as one install that a
// kill cannot leave half done (upgrade/StagedInstall.h); nothing else of the
// package is installed. The service does not run the
// script. Runs once on a pool thread; reports through the base.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upgrade/CFwUpgradeBase.h"

class CRKMainFwUpgrade : public CFwUpgradeBase {
public:
    CRKMainFwUpgrade(std::vector<tagSUpgradeChip> chips, std::shared_ptr<const tagSFwChipBlock> block,
                     uint16_t hostSerial, const tagSRequesterLink& requester, CEventCreator* creator);

    // At start, before any upgrade: an install a stop cut short is completed,
    // an unfinished check removed (both logged).
    static void completeStage();

    void upgrade() override;
    void lockIO(bool lock) override;

    // The archive path, or empty when the package or the archive does not open.
    std::string extractUpgradeFile();
    bool upgradeGzip(const std::string& archivePath);
    // The program folder below `unpackedDir` holds at least one program file
    // (a name holding ".bin") and every one ends with a valid trailer.
    bool isBinValid(const std::string& unpackedDir);
    static bool checkMainBoardProgramValidity(const uint8_t* trailer, size_t length);
};
