#pragma once
// What the device knows of firmware files: the check result of the unpacked
// file, per-chip upgrade progress, the chips the imported file serves, the
// import state and the upgrade files found on a U disk. Until firmware import
// is built it holds no file: check result 255, no chips, no names.
// Thread-safe: every getter returns a copy.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
};

// No U-disk detection and no upgrade runner yet.
inline bool isUDiskIn() { return false; }
inline bool isUpgradeRunning() { return false; }
