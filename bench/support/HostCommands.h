#pragma once
// Host command frames the service benchmarks send.
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

// A host command whose header asks for the immediate answer, with the host
// serial `serial`.
inline std::vector<uint8_t> command(uint32_t code, const std::vector<uint8_t>& payload, uint16_t serial = 0) {
    std::vector<uint8_t> f(16, 0);
    f[0] = static_cast<uint8_t>(code >> 8);
    f[1] = static_cast<uint8_t>(code >> 16);
    f[2] = static_cast<uint8_t>(code);
    f[9] = 0x04;
    f[12] = static_cast<uint8_t>(serial);
    f[13] = static_cast<uint8_t>(serial >> 8);
    f.insert(f.end(), payload.begin(), payload.end());
    f[3] = static_cast<uint8_t>(f.size());
    f[4] = static_cast<uint8_t>(f.size() >> 8);
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f[11] = static_cast<uint8_t>((sum & 0x7f) | 0x80);
    return f;
}

// 100c01: an LED screen of `width` x 1080, one line of one column, named `name`.
inline std::vector<uint8_t> makeScreen(const char* name = "Churn", int width = 1920, uint16_t serial = 0) {
    std::vector<uint8_t> p(84, 0);
    p[0] = 1;
    std::memcpy(p.data() + 4, name, std::strlen(name) < 32 ? std::strlen(name) : 32);
    p[72] = static_cast<uint8_t>(width & 0xff);
    p[73] = static_cast<uint8_t>(width >> 8);
    p[76] = 1080 & 0xff;
    p[77] = 1080 >> 8;
    p[82] = p[83] = 1;
    return command(0x100c01, p, serial);
}

}  // namespace bench
