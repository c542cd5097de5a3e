#pragma once
// Fixed-width names as the model keeps them: the text up to its first NUL
// (at most the width; a host may send none), NULs after it. The parameter
// documents keep exactly that, so what follows a NUL is no part of a name:
// a setter compares the form it stores, and a name repeated with other bytes
// after its end changes nothing. Pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fixedtext {

// Stores `text` (read up to `width` bytes) into `field` of `width` bytes in
// the kept form; 1 when the field changed, else 0.
inline int store(uint8_t* field, const uint8_t* text, size_t width) {
    const size_t length = strnlen(reinterpret_cast<const char*>(text), width);
    bool same = std::memcmp(field, text, length) == 0;
    for (size_t i = length; same && i < width; ++i) same = field[i] == 0;
    if (same) return 0;
    std::memset(field, 0, width);
    std::memcpy(field, text, length);
    return 1;
}

}  // namespace fixedtext
