#pragma once
// A host-protocol frame as the PC's stand-ins (the image-library application,
// the emulated microcontrollers) send it to the service: 16-byte header with
// main type, sub-command and length, then the payload; checksum (low 7 bits
// of the byte sum, bit 7 set) at byte 11.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ByteWriter.h"

namespace platform {

inline constexpr size_t kHostFrameHeader = 16;

inline std::vector<uint8_t> hostFrame(uint16_t mainType, uint8_t subCmd, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> f(kHostFrameHeader + length, 0);
    zelvo::putLe16(f, 0, mainType);
    f[2] = subCmd;
    if (length) std::copy(payload, payload + length, f.begin() + kHostFrameHeader);
    zelvo::putLe16(f, 3, static_cast<uint16_t>(f.size()));
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f[11] = static_cast<uint8_t>((sum & 0x7f) | 0x80);
    return f;
}

}  // namespace platform
