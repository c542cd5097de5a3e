#pragma once
// What the device model and the folders beside the upgrade code (data-block
// writers, host commands, file-import jobs) know of the upgrade files: the U
// disk's file lists, the state of the last import, the check result of the
// staged firmware package, the chips it serves and their upgrade progress.
// The upgrade code implements it (upgrade/CUpgradeFileManager) and registers
// a maker at start-up; until then the model holds a stand-in that knows no
// file (check result 255, no chips, no names) and refuses every import.
// Thread-safe: getters return copies.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/RequesterLink.h"

// One selected chip of a firmware upgrade, ordered field by field.
struct tagSUpgradeChip {
    int32_t slot = 0;
    int32_t boardType = 0;
    int32_t third = 0;  // taken over from the host's entry
    int32_t chipClass = 0;
    int32_t chipIdx = 0;
    auto operator<=>(const tagSUpgradeChip&) const = default;
};

#pragma pack(push, 1)
// One chip the staged package can write, as block 0x6e lists it.
struct tagSUpgradeChipInfo {
    uint8_t boardType = 0;
    uint8_t chipType = 0;  // chip class
    uint8_t chipIdx = 0;
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint16_t svn = 0;
    uint16_t slot = 0;
    uint16_t slotState = 0;  // 0 upgradeable, 4 size mismatch, 6 not compatible
};
static_assert(sizeof(tagSUpgradeChipInfo) == 11);

// One chip the host selects for a firmware upgrade, as its request carries it.
struct tagSUDiskChipEntry {
    uint16_t boardSlot = 0;
    uint8_t boardType = 0;
    uint8_t third = 0;  // passed on unchanged
    uint8_t chipType = 0;
    uint8_t chipIndex = 0;
};
static_assert(sizeof(tagSUDiskChipEntry) == 6);
#pragma pack(pop)

// What became of a chip selection; the host that asked is answered by it.
enum class EChipSelection : uint8_t {
    Started,     // its chips' progress goes out in block 0x6d
    Busy,        // chips upgrade already, or an import has the staged files (13)
    NoSuchChip,  // a chip the staged package cannot upgrade in that slot (10)
};

class IUpgradeFileManager {
public:
    static constexpr uint8_t kNoCheckResult = 255;
    // The largest firmware package or system image an import takes (from a
    // U disk or the web server's folder): an application inside unpacks to
    // at most 1 GiB, and a package carries the applications and every
    // chip's image beside them.
    static constexpr uint64_t kMaxImportFileBytes = 2ull << 30;
    // Names listed of each kind on a U disk: as many as block 0x6f carries
    // (a 32-byte head and 83 bytes a name in the 20000 bytes of a long
    // answer); more are left out, logged.
    static constexpr size_t kMaxListedFiles = (20000 - 32) / 83;

    virtual ~IUpgradeFileManager() = default;

    // Read by the data blocks 0x6d, 0x6e and 0x6f.
    virtual uint8_t getFwCheckResult() const { return kNoCheckResult; }
    // Per chip: bits 0-15 whole percent, bits 16-23 result code (255 running).
    virtual std::map<tagSUpgradeChip, uint32_t> getChipProgressMap() const { return {}; }
    virtual std::vector<tagSUpgradeChipInfo> getUpgradeChipList() const { return {}; }
    // 1 when the disk held at least one package when it was scanned.
    virtual int32_t getCopyState() const { return 0; }
    virtual uint8_t getImportStatus() const { return 0; }
    virtual std::vector<std::string> getFwFileNames() const { return {}; }
    virtual std::vector<std::string> getImageFileNames() const { return {}; }
    virtual std::string getUDiskPath() const { return {}; }

    // Host commands. Forgets the last import (status 0, check result 255, no
    // chips selected); the chips' run records of block 0x6d stay. Refused
    // while an import or an upgrade runs.
    virtual void resetImportState() {}
    // The same for the import that holds its turn (device/JobTurn.h: the
    // staged files and the device's one import or export), before it puts a
    // new file in place: false (logged) while a chip upgrade is claimed or
    // runs, whose package, check result and chip list stay as it writes them.
    virtual bool resetImportStateOfHeldImport() { return true; }
    // Brings entry `index` of the package list (or of the image list) into
    // the device; the copy runs as a background job, the outcome shows in the
    // import status and check result. False when refused for its turn:
    // another job holds or waits for the staged files or the device's one
    // import or export, or chips upgrade (its host is answered busy).
    virtual bool importUDiskFile(uint16_t index, bool imageList);
    // Upgrades the selected chips from the staged package, holding the
    // staged files' turn (device/JobTurn.h) until the run ends. Refused
    // busy when an import holds or waits for the staged files or chips
    // upgrade already; refused whole when one chip is not one the staged
    // package upgrades in its slot. A refused selection starts nothing: its
    // chips are recorded "not started" (a running chip's record stays) and
    // block 0x6d goes to the refused request's own host and serial.
    virtual EChipSelection startUDiskFwUpgrade(const std::vector<tagSUDiskChipEntry>& chips, uint16_t hostSerial,
                                     const tagSRequesterLink& requester);
    // A system image is staged, passed its name's checks and still has the
    // checksum it had then: only then may it go to the platform's update service.
    virtual bool isSystemImageReady() const { return false; }

    // File-import jobs: parses a package and compares two files. The parse
    // gives the check result of its own pass (what getFwCheckResult gives
    // may meanwhile be another import's); none when refused because an
    // upgrade runs.
    virtual std::optional<uint8_t> parseUpgradeFile(const std::string& path) { return std::nullopt; }
    // The parse of the package the import holding its turn put in place,
    // after resetImportStateOfHeldImport: its check result (255 for no ".fw"
    // name).
    virtual uint8_t parseHeldPackage(const std::string& path) { return kNoCheckResult; }
    // A chip upgrade was claimed by a host or runs: the staged package and
    // the files beside it are in use and must stay as they are.
    virtual bool isChipUpgradeUnderWay() const { return false; }
    virtual bool compareFiles(const std::string& first, const std::string& second) const { return false; }
};

// Makes the model's upgrade file manager; registered by the application at
// start-up. A model made later makes its own with it; one made earlier gets
// one the next time it is asked.
using UpgradeFileManagerMaker = std::shared_ptr<IUpgradeFileManager> (*)();
void setUpgradeFileManagerMaker(UpgradeFileManagerMaker maker);
UpgradeFileManagerMaker getUpgradeFileManagerMaker();

// The U-disk flag of the basic device record. Takes the model lock.
bool isUDiskIn();
