#pragma once
// The payload of the host's flash command (0x000600) aimed at the main
// board's virtual flash: board type 0xF0, chip type field 4.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ByteWriter.h"
#include "upgrade/CFlashOperation.h"

namespace zelvotest {

// Written field by field at the command's offsets: GCC 12 at -O3 lost the
// field stores of a packed command built whole and copied out (the pages
// went out with sub-command, address and length zero).
inline std::vector<uint8_t> virtualFlashCommand(uint8_t sub, uint32_t address, uint32_t length,
                                                const uint8_t* data = nullptr, size_t dataLength = 0) {
    std::vector<uint8_t> bytes(sizeof(tagSFlashCommand), 0);
    bytes[offsetof(tagSFlashCommand, boardType)] = 0xF0;
    bytes[offsetof(tagSFlashCommand, chipTypeField)] = 4;
    bytes[offsetof(tagSFlashCommand, subCommand)] = sub;
    zelvo::putLe32(bytes, offsetof(tagSFlashCommand, address), address);
    zelvo::putLe32(bytes, offsetof(tagSFlashCommand, length), length);
    if (data)
        std::copy_n(data, std::min(dataLength, sizeof(tagSFlashCommand::data)),
                    bytes.begin() + offsetof(tagSFlashCommand, data));
    return bytes;
}

}  // namespace zelvotest
