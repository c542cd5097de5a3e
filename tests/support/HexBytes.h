#pragma once
// Bytes from a text of hex pairs ("99 99 00 08", or "99990008" as the
// emulated FPGA logs a frame): whatever is not a hex digit is skipped, and a
// last digit without its pair is dropped. Header-only, so that the benchmarks
// that follow a running service from outside decode the same way.
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelvotest {

inline std::vector<std::uint8_t> hexBytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    int high = -1;
    for (const char c : hex) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return out;
}

}  // namespace zelvotest
