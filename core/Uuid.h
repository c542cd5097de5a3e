#pragma once
// Random 16-byte ids (version 4, from a per-thread generator seeded by
// libuuid) and their text form. Thread-safe.
#include <array>
#include <cstdint>
#include <string>

namespace zelvo {

using UuidBytes = std::array<uint8_t, 16>;

// 16 random bytes (the version and variant bits of a random id set).
UuidBytes generateUuid();

// Each byte as two hex digits in groups of 4, 2, 2, 2 and 6 bytes joined by
// `separator`: with "-" that is the familiar 8-4-4-4-12 form of 36 characters.
std::string uuidToString(const UuidBytes& bytes, const std::string& separator, bool upperCase);

}  // namespace zelvo
