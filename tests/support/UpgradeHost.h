#pragma once
// What a host sends and reads of firmware upgrades on the running service:
// the U disk's file lists (block 0x6f), the import of a listed file
// (00a101), the chip selection (00a102) and each chip's progress record in
// block 0x6d. No state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/HostClient.h"

namespace zelvotest {

// The names a U-disk list block (0x6f) carries: 83-byte records from byte
// 32, the name at +2.
std::vector<std::string> uDiskListNames(const Bytes& block);

// One chip as the selection and block 0x6d name it.
struct UpgradeChipKey {
    uint16_t slot = 0;
    uint8_t boardType = 0;
    uint8_t chipClass = 0;
    uint8_t chipIdx = 0;
};

struct ChipProgress {
    bool present = false;
    uint8_t code = 0;       // 255 running, 0 success, 1-3 failure
    uint16_t percent = 0;   // whole percent x 100
};

// The chip's record in block 0x6d: 12-byte records from byte 160 (slot,
// board type, -, class, index, code, percent x 100), their count at byte 12.
ChipProgress chipProgressOf(const Bytes& block, const UpgradeChipKey& chip);

// Whether blocks 0x6d and 0x60 (as readDataBlock gives them) say no upgrade
// run is under way: the run's flag (0x6d byte 14) and the device's firmware
// work (0x60 bytes 248-251, bit 2) both clear. A selection claims the work
// before it is answered and a front-panel run its flag, and a run's end
// clears both, so a run seen started has ended whole once both are clear.
bool upgradeRunEnded(const Bytes& upgradeStatus, const Bytes& basic);

// Waits until a host, connected afresh by `connect` for each look, reads
// both blocks saying no upgrade run is under way.
bool waitForUpgradeRunEnd(const std::function<TcpHostClient()>& connect, std::chrono::milliseconds timeout);

// One chip the staged package offers, as block 0x6e lists it.
struct OfferedChip {
    bool present = false;
    uint8_t majorVersion = 0;
    uint16_t slotState = 0;  // 0 upgradeable
};

// The chip's record in block 0x6e: 12-byte records from byte 32 (board type,
// class, index, major, minor, svn, -, slot, slot state), their count at
// byte 12; the import status at byte 14, the check result at 15.
OfferedChip offeredChipOf(const Bytes& block, const UpgradeChipKey& chip);

// 00a101 for entry `index` of the package list, or of the image list;
// `asking` for the immediate answer (a refused import is answered busy).
Bytes uDiskImportCommand(uint16_t index, bool image = false, bool asking = false);

// 00a102 selecting `chips` of the staged package; `asking` for the
// immediate answer (a refused selection is answered: busy 13, a chip the
// staged package lacks 10).
Bytes chipSelectionCommand(const std::vector<UpgradeChipKey>& chips, bool asking = false, uint16_t serial = 0x0201);

}  // namespace zelvotest
