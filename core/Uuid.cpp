#include "core/Uuid.h"

#include <uuid/uuid.h>

namespace zelvo {

UuidBytes generateUuid() {
    uuid_t raw;
    uuid_generate(raw);
    UuidBytes bytes;
    std::copy(std::begin(raw), std::end(raw), bytes.begin());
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
