#pragma once
// What the device knows of firmware files: the check result of the unpacked
// file, per-chip upgrade progress, the chips the imported file serves, the
// import state and the upgrade files found on a U disk. Until firmware import
// is built it holds no file: check result 255, no chips, no names.
// Thread-safe: every getter returns a copy.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media/RequesterLink.h"

// Slot, board type, a third number, chip type, chip index.
using tagSChipProgressKey = std::array<uint32_t, 5>;

struct tagSUpgradeChipInfo {
    uint8_t boardType = 0;
    uint8_t chipType = 0;
    uint8_t chipIdx = 0;
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint16_t svn = 0;
    uint16_t slot = 0;
    uint16_t compatibility = 0;  // 0 accepted, 4 and 6 refused
};

// One chip the host selects for a firmware upgrade, as its request carries it.
#pragma pack(push, 1)
struct tagSUDiskChipEntry {
    uint16_t boardSlot = 0;
    uint8_t boardType = 0;
    uint8_t third = 0;  // passed on unchanged
    uint8_t chipType = 0;
    uint8_t chipIndex = 0;
};
static_assert(sizeof(tagSUDiskChipEntry) == 6);
#pragma pack(pop)

class CUpgradeFileManager {
public:
    static constexpr uint8_t kNoFile = 255;

    uint8_t getFwCheckResult() const { return kNoFile; }
    // Low 16 bits percent, high 16 bits result code.
    std::map<tagSChipProgressKey, uint32_t> getChipProgressMap() const { return {}; }
    std::vector<tagSUpgradeChipInfo> getUpgradeChipList() const { return {}; }
    uint8_t getCopyState() const { return 0; }
    uint8_t getImportStatus() const { return 0; }
    std::vector<std::string> getUDiskFwFileNames() const { return {}; }
    std::vector<std::string> getUDiskImageFileNames() const { return {}; }

    // Forgets the imported file (import status 0, check result 255, no chips).
    void resetImportState();
    // Copies entry `item` of the U disk's package list (or of its system-image
    // list) into the device. Takes the model lock.
    void importUDiskFile(uint16_t item, bool imageList);
    // Upgrades the selected chips from the staged firmware package; refused
    // while an import or another upgrade runs. Takes the model lock.
    void startUDiskFwUpgrade(const std::vector<tagSUDiskChipEntry>& chips, uint16_t hostSerial,
                             const tagSRequesterLink& requester);

    // A system image is staged and its name's MD5 and image id matched it:
    // only then may it go to the platform's update service.
    bool isSystemImageReady() const;
    void setSystemImageChecked(bool checked) { m_systemImageChecked = checked; }

private:
    std::atomic<bool> m_systemImageChecked{false};
};

// No U-disk detection and no upgrade runner yet.
inline bool isUDiskIn() { return false; }
inline bool isUpgradeRunning() { return false; }

// The staged system image of the front board's update.
inline constexpr const char* kRkImagePath = "/data/local/frontBoardImageUpgrade/RkImg.zip";
// Hands the staged system image to the platform's update service.
void startRkImageUpdate();
