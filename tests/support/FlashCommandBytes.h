#pragma once
// The payload of the host's flash command (0x000600) aimed at the main
// board's virtual flash: board type 0xF0, chip type field 4.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "upgrade/CFlashOperation.h"

namespace zelvotest {

inline std::vector<uint8_t> virtualFlashCommand(uint8_t sub, uint32_t address, uint32_t length,
                                                const uint8_t* data = nullptr, size_t dataLength = 0) {
    tagSFlashCommand c{};
    c.boardType = 0xF0;
    c.chipTypeField = 4;
    c.subCommand = sub;
    c.address = address;
    c.length = length;
    if (data) std::memcpy(c.data, data, dataLength);
    std::vector<uint8_t> bytes(sizeof c);
    std::memcpy(bytes.data(), &c, sizeof c);
    return bytes;
}

}  // namespace zelvotest
