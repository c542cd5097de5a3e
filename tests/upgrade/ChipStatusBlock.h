#pragma once
// What a host reads of one chip in block 0x6d: its 12-byte record (from byte
// 160; slot, board type, class, index, then the result and percent x 100).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace upgradetest {

struct ChipStatus {
    bool present = false;
    uint8_t code = 0;
    uint16_t percent = 0;  // whole percent x 100
};

inline ChipStatus chipStatusOf(const std::vector<uint8_t>& block, uint16_t slot, uint8_t boardType,
                               uint8_t chipClass, uint8_t chipIdx) {
    constexpr size_t kChipRecords = 160;
    ChipStatus status;
    if (block.size() < kChipRecords) return status;
    for (size_t i = 0; i < block.at(12); ++i) {
        const size_t at = kChipRecords + i * 12;
        if (at + 9 > block.size()) break;
        if (block[at] == (slot & 0xFF) && block[at + 1] == slot >> 8 && block[at + 2] == boardType &&
            block[at + 4] == chipClass && block[at + 5] == chipIdx) {
            status.present = true;
            status.code = block[at + 6];
            status.percent = static_cast<uint16_t>(block[at + 7] | block[at + 8] << 8);
        }
    }
    return status;
}

}  // namespace upgradetest
