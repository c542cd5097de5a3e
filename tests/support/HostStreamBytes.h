#pragma once
// The pieces a host's TCP stream is made of, for the tests of the pure
// parts that cut and keep it: heartbeats, frames (whole or begun), skipped
// blocks. A namespace of their own keeps them apart from the helpers of
// tests that use zelvotest whole.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zelvotest::hoststream {

using Bytes = std::vector<std::uint8_t>;

inline Bytes heartbeat(std::uint8_t tail = 0) { return {0x99, 0x99, 0x00, 0x08, tail, tail, tail, tail}; }

// A host frame whose length field (bytes 3-4, little-endian) says `length`,
// `actual` bytes of it (all of it by default), the rest `fill`.
inline Bytes frame(std::size_t length, std::uint8_t fill = 0x11, std::size_t actual = SIZE_MAX) {
    Bytes b(actual == SIZE_MAX ? length : actual, fill);
    if (b.size() >= 5) {
        b[0] = 0x02;
        b[3] = static_cast<std::uint8_t>(length & 0xFF);
        b[4] = static_cast<std::uint8_t>(length >> 8);
    }
    return b;
}

// A block starting AA 44, skipped whole at its full size (262).
inline Bytes skipBlock(std::size_t size = 262) {
    Bytes b(size, 0x55);
    b[0] = 0xAA;
    b[1] = 0x44;
    return b;
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace zelvotest::hoststream
