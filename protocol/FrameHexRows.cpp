/*
 * Formats a byte span as hex text, building one string per 16-byte row and logging it at debug
 * level.
 */
#include "protocol/FrameHexRows.h"

#include <spdlog/spdlog.h>

#include <string>

namespace zelvo {

void logFrameHexRows(std::span<const uint8_t> bytes) {
    if (!spdlog::should_log(spdlog::level::debug)) return;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t row = 0; row * 16 < bytes.size(); ++row) {
        std::string text;
        for (size_t i = row * 16; i < bytes.size() && i < row * 16 + 16; ++i) {
            text += ' ';
            text += kDigits[bytes[i] >> 4];
            text += kDigits[bytes[i] & 0x0f];
        }
        // The label counts rows, not bytes: byte 35 is the fourth value of row 0x02.
        spdlog::debug(" 0x{:02x}: {}", row, text);
    }
}

}  // namespace zelvo
