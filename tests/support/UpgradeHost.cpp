#include "tests/support/UpgradeHost.h"

#include <cstring>

#include "tests/protocol/HostFrames.h"

namespace zelvotest {

std::vector<std::string> uDiskListNames(const Bytes& block) {
    std::vector<std::string> names;
    if (block.size() < 32) return names;
    for (size_t i = 0; i < block[12]; ++i) {
        const size_t at = 32 + i * 83 + 2;
        if (at + 80 > block.size()) break;
        const char* name = reinterpret_cast<const char*>(&block[at]);
        names.emplace_back(name, strnlen(name, 80));
    }
    return names;
}

ChipProgress chipProgressOf(const Bytes& block, const UpgradeChipKey& chip) {
    constexpr size_t kRecords = 160;
    constexpr size_t kRecordSize = 12;
    ChipProgress progress;
    if (block.size() < kRecords) return progress;
    for (size_t i = 0; i < block[12]; ++i) {
        const size_t at = kRecords + i * kRecordSize;
        if (at + 9 > block.size()) break;
        const auto slot = static_cast<uint16_t>(block[at] | block[at + 1] << 8);
        if (slot == chip.slot && block[at + 2] == chip.boardType && block[at + 4] == chip.chipClass &&
            block[at + 5] == chip.chipIdx) {
            progress.present = true;
            progress.code = block[at + 6];
            progress.percent = static_cast<uint16_t>(block[at + 7] | block[at + 8] << 8);
        }
    }
    return progress;
}

OfferedChip offeredChipOf(const Bytes& block, const UpgradeChipKey& chip) {
    constexpr size_t kRecords = 32;
    constexpr size_t kRecordSize = 12;
    OfferedChip offered;
    if (block.size() < kRecords) return offered;
    for (size_t i = 0; i < block[12]; ++i) {
        const size_t at = kRecords + i * kRecordSize;
        if (at + kRecordSize > block.size()) break;
        const auto slot = static_cast<uint16_t>(block[at + 8] | block[at + 9] << 8);
        if (slot == chip.slot && block[at] == chip.boardType && block[at + 1] == chip.chipClass &&
            block[at + 2] == chip.chipIdx) {
            offered.present = true;
            offered.majorVersion = block[at + 3];
            offered.slotState = static_cast<uint16_t>(block[at + 10] | block[at + 11] << 8);
        }
    }
    return offered;
}

Bytes uDiskImportCommand(uint16_t index, bool image) {
    return hostframes::command(0x00a101, {uint8_t(index), uint8_t(index >> 8), uint8_t(image ? 1 : 0)});
}

Bytes chipSelectionCommand(const std::vector<UpgradeChipKey>& chips) {
    Bytes payload{0, static_cast<uint8_t>(chips.size()), 0};
    for (const UpgradeChipKey& c : chips)
        payload.insert(payload.end(), {uint8_t(c.slot), uint8_t(c.slot >> 8), c.boardType, 0, c.chipClass, c.chipIdx});
    return hostframes::command(0x00a102, payload);
}

}  // namespace zelvotest
