#pragma once
// Reading the frames the service sends: little-endian fields, slices and the
// checksum at byte 7 (the byte sum with byte 7 counted as 0, bit 7 set).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace framebytes {

using Bytes = std::vector<uint8_t>;

inline uint16_t u16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline uint32_t u32At(const Bytes& b, size_t at) { return u16At(b, at) | (uint32_t(u16At(b, at + 2)) << 16); }
inline Bytes slice(const Bytes& b, size_t at, size_t n) {
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}
inline bool checksumHolds(Bytes frame) {
    const uint8_t sent = frame[7];
    frame[7] = 0;
    uint8_t sum = 0;
    for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
    return sent == (sum | 0x80);
}

}  // namespace framebytes
