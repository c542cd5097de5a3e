#pragma once
// The rule by which a report sent in several parts is complete, shared by the
// board and status report (0a) and the IP-input sub-frames (08): parts are
// collected in arrival order until the newest one is the last of its report;
// the report is complete when exactly `count` parts are held and they carry
// the indexes 0, 1, 2, ... in list order. A set whose last part arrived but
// that fails this test is discarded whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FrameWrapper.h"

namespace zelvo {

template <typename CountOf, typename IndexOf>
bool isReportComplete(std::vector<FrameWrapperPtr>& parts, CountOf countOf, IndexOf indexOf) {
    if (parts.empty()) return false;
    const uint32_t count = countOf(*parts.back());
    if (uint32_t(indexOf(*parts.back())) + 1 != count) return false;
    bool inOrder = parts.size() == count;
    for (size_t i = 0; inOrder && i < parts.size(); ++i) inOrder = indexOf(*parts[i]) == i;
    if (inOrder) return true;
    parts.clear();
    return false;
}

// The 8-bit sum of data[first..last] (inclusive); bytes beyond the data count as 0.
inline uint8_t byteSum(std::span<const uint8_t> data, size_t first, size_t last) {
    uint8_t sum = 0;
    for (size_t i = first; i <= last && i < data.size(); ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

}  // namespace zelvo
