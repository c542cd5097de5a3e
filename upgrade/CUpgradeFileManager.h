#pragma once
// Everything the service knows of upgrade files on a U disk and of the one
// firmware package brought into the device: the disk's package and image
// lists, the state of the last import, the package reader with its check
// result, the chips chosen for the running upgrade with their progress, and
// the host the upgrade's reports go to. One instance, held by the device
// model (registered at start-up through IUpgradeFileManager).
//
// An import copies the disk's file to a temporary name beside its target and
// renames it into place, so a failed or killed copy leaves the staged file
// whole; the copy runs as a background job and reports through block 0x6e.
// A package goes through the staging both doors share (StagedArrival.h): an
// unchanged one is neither copied nor checked again.
// Only regular files are listed and copied. Busy kinds of the model keep
// imports and upgrades apart (claimed with a test-and-set).
//
// Thread-safe: one mutex guards the state and is never held while calling
// out (uploads, the model, file I/O); getters return copies. Lock order: the
// model lock before this one. Parsing a package takes the model lock itself.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/IUpgradeFileManager.h"
#include "device/JobTurn.h"
#include "device/RequesterLink.h"
#include "upgrade/CFwFileUnpack.h"

class CUpgradeFileManager : public IUpgradeFileManager, public std::enable_shared_from_this<CUpgradeFileManager> {
public:
    static constexpr const char* kPackageTarget = "/data/local/videoProcessor/update/Quend.upgrade.fw";
    static constexpr const char* kImageFolder = "/data/local/frontBoardImageUpgrade";
    static constexpr const char* kImageTarget = "/data/local/frontBoardImageUpgrade/RkImg.zip";

    // Import status values (block 0x6e).
    enum EImportStatus : uint8_t {
        Import_Started = 0,
        Import_Copied = 1,
        Import_NoSpace = 6,
        Import_Failed = 10,
        Import_TooLarge = 12,
        Import_TimedOut = 24,
    };

    CUpgradeFileManager();
    ~CUpgradeFileManager() override;
    CUpgradeFileManager(const CUpgradeFileManager&) = delete;
    CUpgradeFileManager& operator=(const CUpgradeFileManager&) = delete;

    // The maker the application registers with the model.
    static std::shared_ptr<IUpgradeFileManager> make();
    // At start-up: removes the partial copies an import killed under way left
    // (a U-disk package or image, a host's imported file or backup, a
    // receiving-card file, a picture a host uploads).
    static void removeInterruptedCopies();
    // The model's instance; null when the model holds the stand-in. Takes the model lock.
    static CUpgradeFileManager* fromModel();

    uint8_t getFwCheckResult() const override;
    std::map<tagSUpgradeChip, uint32_t> getChipProgressMap() const override;
    std::vector<tagSUpgradeChipInfo> getUpgradeChipList() const override;
    int32_t getCopyState() const override;
    uint8_t getImportStatus() const override;
    std::vector<std::string> getFwFileNames() const override;
    std::vector<std::string> getImageFileNames() const override;
    std::string getUDiskPath() const override;

    void resetImportState() override;
    bool resetImportStateOfHeldImport() override;
    bool importUDiskFile(uint16_t index, bool imageList) override;
    EChipSelection startUDiskFwUpgrade(const std::vector<tagSUDiskChipEntry>& chips, uint16_t hostSerial,
                                       const tagSRequesterLink& requester) override;
    bool isSystemImageReady() const override;
    std::optional<uint8_t> parseUpgradeFile(const std::string& path) override;
    uint8_t parseHeldPackage(const std::string& path) override;
    bool isChipUpgradeUnderWay() const override;
    bool compareFiles(const std::string& first, const std::string& second) const override;

    // The U-disk detector: a disk mounted at `mountPoint` (a path as the
    // service opens it), a disk gone, and the lists rebuilt from the disk.
    void onUDiskInserted(const std::string& mountPoint);
    void onUDiskRemoved();
    void scanUDiskFiles();

    // The package reader's result (255 none yet).
    void setFwCheckResult(uint8_t result);
    // The chip blocks of `path`: those of its last parse, which read the file
    // parsed (CFwFileUnpack::chipBlocksOf), else of a parse of it now.
    std::vector<std::shared_ptr<const tagSFwChipBlock>> getChipBlocks(const std::string& path);
    // The upgrade's per-chip progress; with `upload` blocks 0x60 and 0x6d go out.
    void updateChipProgress(const tagSUpgradeChip& chip, uint32_t progress, bool upload);
    void setUploadTarget(uint16_t hostSerial, const tagSRequesterLink& requester);
    std::vector<tagSUpgradeChip> getChipSelection() const;
    // Queues data blocks for the upgrade's host (the upload target).
    void uploadBlocks(const std::vector<uint16_t>& codes) const;

private:
    // A refused selection's record: each chip "not started" unless it runs,
    // block 0x6d to the refused request's host.
    void recordNotStarted(const std::vector<tagSUpgradeChip>& chips, uint16_t hostSerial,
                          const tagSRequesterLink& requester);
    void uploadBlocksTo(const std::vector<uint16_t>& codes, uint16_t hostSerial,
                        const tagSRequesterLink& requester) const;
    // The copy and its checks, on a pool thread, holding the import's turn.
    void runImport(const std::string& name, bool imageList);
    void finishImport();
    mutable std::mutex m_mutex;
    int32_t m_copyState = 0;
    std::string m_uDiskPath;
    std::vector<std::string> m_fwFileNames;
    std::vector<std::string> m_imageFileNames;
    uint8_t m_importStatus = Import_Started;
    // The U-disk import's turn (the staged files and busy kind 3) until it ends.
    JobTurn::Claim m_importTurn;
    std::unique_ptr<CFwFileUnpack> m_unpacker;
    uint8_t m_checkResult = kNoCheckResult;
    std::vector<tagSUpgradeChip> m_chipSelection;
    std::map<tagSUpgradeChip, uint32_t> m_chipProgress;
    uint16_t m_hostSerial = 0;
    tagSRequesterLink m_requester;
    // The staged system image passed its checks and had this digest.
    bool m_imageVerified = false;
    std::string m_imageMd5;
};

// The application's upgrade manager has an upgrade under way.
bool isUpgradeRunning();

// Hands the staged system image to the platform's update service.
void startRkImageUpdate();
