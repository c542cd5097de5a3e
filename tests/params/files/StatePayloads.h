#pragma once
// Payloads of the host commands that build a device's state, as the package
// tests send them over TCP (wrap them with hostframes::command or a frame
// that asks for the answer).
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/HostClient.h"
#include "tests/support/TestSupport.h"

namespace statepayloads {

using zelvotest::Bytes;

inline void put(Bytes& b, size_t at, uint32_t value, size_t width) {
    if (b.size() < at + width) b.resize(at + width, 0);
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// 100c01: an LED screen "screen <n>" of 1920 x 1080, one line of one column.
inline Bytes newScreen(int n) {
    Bytes p(84, 0);
    p[0] = 1;
    const std::string name = "screen " + std::to_string(n);
    std::memcpy(p.data() + 4, name.data(), name.size());
    put(p, 72, 1920, 4);
    put(p, 76, 1080, 4);
    p[82] = p[83] = 1;
    return p;
}

// 005f01: an input group "inputs <n>" of `members` inputs.
inline Bytes newInputGroup(int n, int members) {
    Bytes p(40, 0);
    p[1] = static_cast<uint8_t>(members);
    const std::string name = "inputs " + std::to_string(n);
    std::memcpy(p.data() + 8, name.data(), name.size());
    for (int m = 0; m < members; ++m) {
        Bytes member(6, 0);
        put(member, 0, static_cast<uint32_t>(m % 16), 2);
        member[2] = 0x18;
        member[4] = 1;
        member[5] = static_cast<uint8_t>(m);
        p.insert(p.end(), member.begin(), member.end());
    }
    return p;
}

// 000802: `data` at `start` of group `group`'s quick file of `total` bytes.
inline Bytes quickFileWrite(uint8_t group, uint32_t start, const Bytes& data, uint32_t total) {
    Bytes p(36, 0);
    p[1] = group;
    put(p, 24, start, 4);
    put(p, 28, static_cast<uint32_t>(data.size()), 4);
    put(p, 32, total, 4);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// 000803: the CRC check a host sends once its quick file of `total` bytes is whole.
inline Bytes quickFileCheck(uint8_t group, uint32_t total, uint32_t crc) {
    Bytes p(36, 0);
    p[1] = group;
    put(p, 28, total, 4);
    put(p, 32, crc, 4);
    return p;
}

}  // namespace statepayloads
