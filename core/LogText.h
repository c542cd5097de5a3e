#pragma once
// Host texts (names, labels) as they go into the log: the bytes up to the
// first zero, at most `limit`, with control bytes and the backslash written
// as \xNN, so that a host cannot start a forged log line or send terminal
// escapes to the console. Other bytes (GB2312 or UTF-8 text) pass unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvo {

inline std::string logText(const uint8_t* bytes, size_t limit) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; bytes && i < limit && bytes[i] != 0; ++i) {
        const uint8_t c = bytes[i];
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace zelvo
