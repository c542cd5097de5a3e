#include "core/Uuid.h"

#include <uuid/uuid.h>

#include <cstring>
#include <random>

namespace zelvo {

UuidBytes generateUuid() {
    // Every frame takes an id: a generator per thread, seeded once from the
    // system's ids, spares the system calls libuuid makes for each one.
    thread_local std::mt19937_64 engine = [] {
        uuid_t seed;
        uuid_generate(seed);
        std::seed_seq sequence(std::begin(seed), std::end(seed));
        return std::mt19937_64(sequence);
    }();
    UuidBytes bytes;
    for (std::size_t half = 0; half < 2; ++half) {
        const uint64_t value = engine();
        std::memcpy(bytes.data() + 8 * half, &value, sizeof value);
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the usual variant
    return bytes;
}

std::string uuidToString(const UuidBytes& bytes, const std::string& separator, bool upperCase) {
    static constexpr int kGroups[] = {4, 2, 2, 2, 6};
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(32 + 4 * separator.size());
    size_t pos = 0;
    for (size_t g = 0; g < std::size(kGroups); ++g) {
        if (g > 0) text += separator;
        for (int i = 0; i < kGroups[g]; ++i, ++pos) {
            text += digits[bytes[pos] >> 4];
            text += digits[bytes[pos] & 0x0F];
        }
    }
    return text;
}

}  // namespace zelvo
