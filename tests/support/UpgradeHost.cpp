/*
 * Builds the upgrade commands a host sends and decodes the status blocks it reads back. The
 * decoders take a block's record count from byte 12 but stop at the first record that does not
 * fit, so a short block yields fewer results instead of a read past its end. Multi-byte numbers go
 * low byte first both ways.
 */
#include "tests/support/UpgradeHost.h"

#include <cstring>

#include "tests/protocol/HostFrames.h"
#include "tests/support/TestSupport.h"

namespace zelvotest {

std::vector<std::string> uDiskListNames(const Bytes& block) {
    std::vector<std::string> names;
    if (block.size() < 32) return names;
    for (size_t i = 0; i < block[12]; ++i) {
        // The third record's name (i = 2) starts at 32 + 166 + 2 = 200.
        const size_t at = 32 + i * 83 + 2;
        if (at + 80 > block.size()) break;
        const char* name = reinterpret_cast<const char*>(&block[at]);
        // A name that fills all 80 bytes has no terminator, hence the bounded length.
        names.emplace_back(name, strnlen(name, 80));
    }
    return names;
}

namespace {

// Calls `take` with the offset of each record of `block` (their count at
// byte 12, `size` bytes each from `start`) that lies whole in it.
template <typename Take>
void forEachUpgradeRecord(const Bytes& block, size_t start, size_t size, Take take) {
    // Both callers start beyond byte 12, so this check also covers reading the count.
    if (block.size() < start) return;
    for (size_t i = 0; i < block[12]; ++i) {
        const size_t at = start + i * size;
        if (at + size > block.size()) break;
        take(at);
    }
}

// Bytes 0x10 0x27 give 0x2710 = 10000, which as a progress value is 100 percent. The caller makes
// sure that at + 1 lies in the block.
uint16_t upgradeRecordU16(const Bytes& block, size_t at) { return static_cast<uint16_t>(block[at] | block[at + 1] << 8); }

}  // namespace

// A block too short to hold its flag counts as not ended, so a wait goes on rather than finishing
// on missing data.
bool upgradeRunEnded(const Bytes& upgradeStatus, const Bytes& basic) {
    return upgradeStatus.size() > 14 && upgradeStatus[14] == 0 && basic.size() >= 252 && (basic[248] & 0x04) == 0;
}

bool waitForUpgradeRunEnd(const std::function<TcpHostClient()>& connect, std::chrono::milliseconds timeout) {
    return waitUntil([&] {
        TcpHostClient reader = connect();
        return upgradeRunEnded(readDataBlock(reader, 0x6d), readDataBlock(reader, 0x60));
    }, timeout);
}

// Check `present` first: a chip without a record keeps code 0, which is also the success code. If
// records repeat a chip, the last one wins.
ChipProgress chipProgressOf(const Bytes& block, const UpgradeChipKey& chip) {
    ChipProgress progress;
    forEachUpgradeRecord(block, 160, 12, [&](size_t at) {
        if (upgradeRecordU16(block, at) == chip.slot && block[at + 2] == chip.boardType && block[at + 4] == chip.chipClass &&
            block[at + 5] == chip.chipIdx) {
            progress.present = true;
            progress.code = block[at + 6];
            progress.percent = upgradeRecordU16(block, at + 7);
        }
    });
    return progress;
}

OfferedChip offeredChipOf(const Bytes& block, const UpgradeChipKey& chip) {
    OfferedChip offered;
    // The slot stands at +8 here, not at the record's start as in block 0x6d, so the two lookups
    // cannot share their comparison.
    forEachUpgradeRecord(block, 32, 12, [&](size_t at) {
        if (upgradeRecordU16(block, at + 8) == chip.slot && block[at] == chip.boardType && block[at + 1] == chip.chipClass &&
            block[at + 2] == chip.chipIdx) {
            offered.present = true;
            offered.majorVersion = block[at + 3];
            offered.slotState = upgradeRecordU16(block, at + 10);
        }
    });
    return offered;
}

Bytes uDiskImportCommand(uint16_t index, bool image, bool asking) {
    const Bytes payload{uint8_t(index), uint8_t(index >> 8), uint8_t(image ? 1 : 0)};
    return asking ? hostframes::asking(0x00a101, payload) : hostframes::command(0x00a101, payload);
}

Bytes chipSelectionCommand(const std::vector<UpgradeChipKey>& chips, bool asking, uint16_t serial) {
    // The count is a single byte, so a selection holds at most 255 chips. Six bytes follow per
    // chip: two chips make a payload of 3 + 12 = 15 bytes.
    Bytes payload{0, static_cast<uint8_t>(chips.size()), 0};
    for (const UpgradeChipKey& c : chips)
        payload.insert(payload.end(), {uint8_t(c.slot), uint8_t(c.slot >> 8), c.boardType, 0, c.chipClass, c.chipIdx});
    return asking ? hostframes::asking(0x00a102, payload, serial) : hostframes::command(0x00a102, payload, serial);
}

}  // namespace zelvotest
