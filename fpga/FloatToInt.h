#pragma once
// Float to integer as the frames carry computed values: truncated toward zero
// and held within the target type's range (NaN gives 0), where a plain cast
// of an out-of-range value would be undefined.
#include <cstdint>
#include <limits>

inline int32_t wholePartOf(float value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

inline uint32_t wholeU32Of(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}
